#include "world_budget.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

namespace Kalvern::Database {

World_Usage Usage_Of(const Wopr_Type& wopr) {
  return {1, wopr.Missiles.size() + wopr.Extra_Missiles.size()};
}

std::size_t World_Budget::Name_Hash::operator()(const Name_Text& name) const {
  return std::hash<std::string_view>{}(View(name));
}

World_Usage World_Budget::Used_By(const Name_Text& name) const {
  const auto found = accounts_.find(name);
  return found == accounts_.end() ? World_Usage{} : found->second;
}

std::uint64_t World_Budget::Room(const Name_Text& name) const {
  const std::uint64_t world = used_.Bytes();
  const std::uint64_t account = Used_By(name).Bytes();
  const std::uint64_t world_left = world < limit_ ? limit_ - world : 0;
  const std::uint64_t account_left = account < Account_Limit() ? Account_Limit() - account : 0;
  return std::min(world_left, account_left);
}

void World_Budget::Add(const Name_Text& name, const World_Usage& added) {
  World_Usage& account = accounts_[name];
  account.Woprs += added.Woprs;
  account.Missiles += added.Missiles;
  used_.Woprs += added.Woprs;
  used_.Missiles += added.Missiles;
}

void World_Budget::Remove(const Name_Text& name, const World_Usage& removed) {
  const auto found = accounts_.find(name);
  if (found == accounts_.end()) return;
  World_Usage& account = found->second;
  const World_Usage taken{std::min(account.Woprs, removed.Woprs),
                          std::min(account.Missiles, removed.Missiles)};
  account.Woprs -= taken.Woprs;
  account.Missiles -= taken.Missiles;
  used_.Woprs -= taken.Woprs;
  used_.Missiles -= taken.Missiles;
  if (account.Woprs == 0 && account.Missiles == 0) accounts_.erase(found);
}

void World_Budget::Start_Count() {
  used_ = {};
  for (auto& [name, usage] : accounts_) usage = {};
}

void World_Budget::End_Count() {
  std::erase_if(accounts_, [](const auto& account) {
    return account.second.Woprs == 0 && account.second.Missiles == 0;
  });
}

}  // namespace Kalvern::Database
