/*
 * Tracks what each account holds, WOPRs and missiles, against a world limit, charging growth to a
 * shared pool capped per address or to a newcomer reserve capped in total and per address. Each
 * account's Held and Reserved add into the sums used_, pooled_ and reserved_ and into the entry of
 * its payer address; every change detaches an account's figures, edits them and attaches them
 * again, so the sums match the accounts. A recount runs Start_Count, Count for each holder, then
 * End_Count, which rebuilds the sums.
 */
#include "database/world_budget.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <string_view>

namespace Kalvern::Database {
namespace {

// Saturates at zero instead of wrapping.
std::uint64_t Left(std::uint64_t limit, std::uint64_t used) {
  return used < limit ? limit - used : 0;
}

void Plus(World_Usage& to, const World_Usage& added) {
  to.Woprs += added.Woprs;
  to.Missiles += added.Missiles;
}

void Minus(World_Usage& from, const World_Usage& taken) {
  // Clamped: taking more than is there leaves zero.
  from.Woprs -= std::min(from.Woprs, taken.Woprs);
  from.Missiles -= std::min(from.Missiles, taken.Missiles);
}

World_Usage Least(const World_Usage& a, const World_Usage& b) {
  return {std::min(a.Woprs, b.Woprs), std::min(a.Missiles, b.Missiles)};
}

World_Usage Less(const World_Usage& a, const World_Usage& b) {
  World_Usage difference = a;
  Minus(difference, b);
  return difference;
}

bool Empty(const World_Usage& usage) {
  return usage.Woprs == 0 && usage.Missiles == 0;
}

}  // namespace

World_Usage Usage_Of(const Wopr_Type& wopr) {
  // One WOPR plus the missiles of both its lists.
  return {1, wopr.Missiles.size() + wopr.Extra_Missiles.size()};
}

std::size_t World_Budget::Name_Hash::operator()(const Name_Text& name) const {
  return std::hash<std::string_view>{}(View(name));
}

std::uint64_t World_Budget::Newcomer_Reserve() const {
  // If Default_Reserve_Part were 10, an unset reserve with limit 1000 would give 100; a set
  // reserve is capped at the limit.
  return std::min(limit_, reserve_.value_or(limit_ / Default_Reserve_Part));
}

std::uint64_t World_Budget::Reserve_Per_Address() const {
  if (limit_ == 0) return 0;
  // Scales the reserve by the address's part of the limit: share 100, limit 1000 and reserve 200
  // give 20.
  const double part =
      static_cast<double>(std::min(Address_Share(), limit_)) / static_cast<double>(limit_);
  return static_cast<std::uint64_t>(static_cast<double>(Newcomer_Reserve()) * part);
}

World_Usage World_Budget::Used_By(const Name_Text& name) const {
  const auto found = accounts_.find(name);
  return found == accounts_.end() ? World_Usage{} : found->second.Held;
}

World_Usage World_Budget::Reserved_By(const Name_Text& name) const {
  const auto found = accounts_.find(name);
  return found == accounts_.end() ? World_Usage{} : found->second.Reserved;
}

World_Usage World_Budget::Used_From(const Name_Text& name, const Share_Key& key) const {
  const auto found = addresses_.find(Payer(name, key));
  if (found == addresses_.end()) return {};
  World_Usage used = found->second.Pooled;
  Plus(used, found->second.Reserved);
  return used;
}

Share_Key World_Budget::Payer(const Name_Text& name, const Share_Key& key) const {
  const auto found = accounts_.find(name);
  // A key stored on the account wins, so an account keeps paying from its first payer.
  if (found != accounts_.end() && !found->second.Key.empty()) return found->second.Key;
  if (!key.empty()) return key.substr(0, Max_Share_Key);
  // No address's image reads so.
  std::string own = "account ";
  own += View(name);
  return own;
}

std::uint64_t World_Budget::Pool_Room(const Share_Key& payer) const {
  const auto found = addresses_.find(payer);
  const std::uint64_t address = found == addresses_.end() ? 0 : found->second.Pooled.Bytes();
  // limit_ minus the reserve cannot wrap, the reserve being capped at the limit; the room is the
  // smaller of pool left and address share left.
  return std::min(Left(limit_ - Newcomer_Reserve(), pooled_.Bytes()),
                  Left(Address_Share(), address));
}

std::uint64_t World_Budget::Reserve_Room(const Share_Key& payer) const {
  const auto found = addresses_.find(payer);
  const std::uint64_t address = found == addresses_.end() ? 0 : found->second.Reserved.Bytes();
  return std::min(Left(Newcomer_Reserve(), reserved_.Bytes()),
                  Left(Reserve_Per_Address(), address));
}

World_Budget::Charge World_Budget::Charge_Of(const Name_Text& name, const Share_Key& key,
                                             const World_Usage& added) const {
  const Share_Key payer = Payer(name, key);
  // The pool comes first; the reserve is drawn on only when the pool lacks room.
  if (added.Bytes() <= Pool_Room(payer)) return Charge::Pool;
  const World_Usage held = Used_By(name);
  const World_Usage reserved = Reserved_By(name);
  // One WOPR while the account holds none; missiles for a WOPR it holds.
  const bool may_draw = added.Woprs == 0 ? held.Woprs > 0 : added.Woprs == 1 && held.Woprs == 0;
  if (may_draw && reserved.Missiles + added.Missiles <= Newcomer_Missiles &&
      added.Bytes() <= Reserve_Room(payer)) {
    return Charge::Reserve;
  }
  return Charge::None;
}

std::uint64_t World_Budget::Room(const Name_Text& name, const Share_Key& key) const {
  if (lifted_) return std::numeric_limits<std::uint64_t>::max();
  const Share_Key payer = Payer(name, key);
  std::uint64_t room = Pool_Room(payer);
  // An account with no WOPR may count on a newcomer's room, one WOPR and Newcomer_Missiles
  // missiles, as far as the reserve allows.
  if (Used_By(name).Woprs == 0) {
    const std::uint64_t newcomer = Wopr_Bytes + Newcomer_Missiles * Missile_Bytes;
    room = std::max(room, std::min(newcomer, Reserve_Room(payer)));
  }
  return room;
}

void World_Budget::Detach(const Account& account) {
  Minus(used_, account.Held);
  Minus(reserved_, account.Reserved);
  // What the account holds beyond its reserved part counts as pooled.
  const World_Usage pooled = Less(account.Held, account.Reserved);
  Minus(pooled_, pooled);
  if (account.Key.empty()) return;
  const auto found = addresses_.find(account.Key);
  if (found == addresses_.end()) return;
  Minus(found->second.Pooled, pooled);
  Minus(found->second.Reserved, account.Reserved);
  if (Empty(found->second.Pooled) && Empty(found->second.Reserved)) addresses_.erase(found);
}

void World_Budget::Attach(const Account& account) {
  Plus(used_, account.Held);
  Plus(reserved_, account.Reserved);
  const World_Usage pooled = Less(account.Held, account.Reserved);
  Plus(pooled_, pooled);
  // An account with no key, as Set_Held creates, or holding nothing adds to the sums only.
  if (account.Key.empty() || Empty(account.Held)) return;
  Address& address = addresses_[account.Key];
  Plus(address.Pooled, pooled);
  Plus(address.Reserved, account.Reserved);
}

void World_Budget::Add(const Name_Text& name, const Share_Key& key, const World_Usage& added) {
  // Charge and payer are worked out before accounts_[name] may create the account and before its
  // figures change.
  const Charge charge = Charge_Of(name, key, added);
  const Share_Key payer = Payer(name, key);
  Account& account = accounts_[name];
  Detach(account);
  account.Key = payer;
  Plus(account.Held, added);
  if (charge == Charge::Reserve) Plus(account.Reserved, added);
  Attach(account);
}

void World_Budget::Set_Held(const Name_Text& name, const World_Usage& held) {
  const auto found = accounts_.find(name);
  if (found == accounts_.end()) {
    if (Empty(held)) return;
    Account& account = accounts_[name];
    account.Held = held;
    Attach(account);
    return;
  }
  Account& account = found->second;
  Detach(account);
  account.Held = held;
  // Held shrinking to 2 missiles with 3 reserved leaves 2 reserved: the pooled part goes first.
  account.Reserved = Least(account.Reserved, held);
  if (Empty(held)) {
    accounts_.erase(found);
    return;
  }
  Attach(account);
}

void World_Budget::Replace(const Name_Text& name, const World_Usage& before,
                           const World_Usage& after) {
  // Before is taken out clamped at zero, then after added: held 5, before 3, after 4 gives 6.
  World_Usage held = Less(Used_By(name), before);
  Plus(held, after);
  Set_Held(name, held);
}

void World_Budget::Remove(const Name_Text& name, const World_Usage& removed) {
  // An unknown name is left alone rather than created.
  if (accounts_.find(name) == accounts_.end()) return;
  Set_Held(name, Less(Used_By(name), removed));
}

void World_Budget::Start_Count() {
  used_ = {};
  pooled_ = {};
  reserved_ = {};
  // Reserved survives a recount; only Held, the addresses and the sums restart from zero.
  for (auto& [key, address] : addresses_) address = {};
  for (auto& [name, account] : accounts_) account.Held = {};
}

void World_Budget::Count(const Name_Text& name, const World_Usage& held) {
  // A name counted more than once adds up its usages.
  Plus(accounts_[name].Held, held);
}

void World_Budget::End_Count() {
  // Accounts that held nothing in the count go; the rest have Reserved clamped to Held before they
  // are attached.
  std::erase_if(accounts_, [](const auto& entry) { return Empty(entry.second.Held); });
  for (auto& [name, account] : accounts_) {
    account.Reserved = Least(account.Reserved, account.Held);
    Attach(account);
  }
  // Addresses no remaining account attached to are dropped.
  std::erase_if(addresses_, [](const auto& entry) {
    return Empty(entry.second.Pooled) && Empty(entry.second.Reserved);
  });
}

Share_Table World_Budget::Shares() const {
  Share_Table shares;
  shares.reserve(accounts_.size());
  for (const auto& [name, account] : accounts_) {
    // Held is not saved; only name, payer key and reserve.
    shares.push_back({name, account.Key, account.Reserved});
  }
  return shares;
}

void World_Budget::Restore_Shares(const Share_Table& shares) {
  accounts_.clear();
  addresses_.clear();
  // Held and every sum stay zero here, since nothing is attached; a repeated name keeps its last
  // share.
  used_ = pooled_ = reserved_ = {};
  for (const Account_Share& share : shares) {
    Account& account = accounts_[share.Name];
    account.Key = share.Key.substr(0, Max_Share_Key);
    account.Reserved = share.Reserved;
  }
}

}  // namespace Kalvern::Database
