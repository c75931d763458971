/*
 * Keeps WOPRs in registry order as owned pointers beside a vector of increasing stamps, and maps
 * each owner name to the set of its stamps. Find takes a name's smallest stamp and bisects stamps_
 * for its index. Every append or move to the end draws a fresh, greater stamp from next_stamp_,
 * which keeps stamps_ sorted. Take parks the map node it extracts in spare_ under kept_name_, so a
 * later Append of that name reuses the node instead of allocating.
 */
#include "database/wopr_manager.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

namespace Kalvern::Database {

bool operator==(const Wopr_Type& left, const Wopr_Type& right) {
  return left.Name == right.Name;
}

std::size_t Wopr_Manager::Name_Hash::operator()(const Name_Text& name) const {
  return std::hash<std::string_view>{}(View(name));
}

// Each WOPR gets a new allocation and a fresh stamp counted from zero; spare_ and kept_name_ are
// not copied.
Wopr_Manager::Wopr_Manager(const Wopr_Manager& other) {
  Reserve(other.items_.size());
  for (const auto& wopr : other.items_) Append(*wopr);
}

// The copy is built first, so a throw while copying leaves *this as it was.
Wopr_Manager& Wopr_Manager::operator=(const Wopr_Manager& other) {
  if (this != &other) {
    Wopr_Manager copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void Wopr_Manager::Reserve(std::size_t count) {
  items_.reserve(count);
  stamps_.reserve(count);
}

void Wopr_Manager::Keep_Room_For(const Name_Text& name) {
  Reserve(items_.size() + 1);
  by_name_.try_emplace(name);
  if (!spare_ || spare_->empty()) {
    // Builds a one-stamp set and takes its node, so the spare exists before the Append that needs
    // it.
    Stamps one = {0};
    spare_ = one.extract(one.begin());
  }
  kept_name_ = name;
}

void Wopr_Manager::Make_Room() {
  if (items_.size() >= Max_Length) throw Range_Error("WOPR registry full");
  // Size 20 at capacity 20 reserves 40; an empty registry first reserves 16.
  if (items_.size() == items_.capacity() || stamps_.size() == stamps_.capacity()) {
    Reserve(std::max<std::size_t>(16, 2 * items_.size()));
  }
}

void Wopr_Manager::Append(Wopr_Type&& wopr) {
  Make_Room();
  // The allocation comes before the move, and nothing after it can fail.
  auto node = std::make_unique<Wopr_Type>(std::move(wopr));
  try {
    Append(std::move(node));
  } catch (...) {
    wopr = std::move(*node);
    throw;
  }
}

void Wopr_Manager::Append(const Wopr_Type& wopr) {
  Make_Room();
  Append(std::make_unique<Wopr_Type>(wopr));
}

void Wopr_Manager::Append(std::unique_ptr<Wopr_Type>&& wopr) {
  Make_Room();
  const auto [named, added] = by_name_.try_emplace(wopr->Name);
  const Stamp stamp = next_stamp_;
  try {
    // The parked node is reused only under the kept name; its stamp is the greatest, so it goes in
    // at the end.
    if (spare_ && !spare_->empty() && kept_name_ == wopr->Name) {
      spare_->value() = stamp;
      named->second.insert(named->second.end(), std::move(*spare_));
      spare_.reset();
      kept_name_.reset();
    } else {
      named->second.insert(named->second.end(), stamp);
    }
  } catch (...) {
    if (added) by_name_.erase(named);
    throw;
  }
  ++next_stamp_;
  // Cannot reallocate or throw: Make_Room left spare capacity in both vectors.
  items_.push_back(std::move(wopr));
  stamps_.push_back(stamp);
}

std::unique_ptr<Wopr_Type> Wopr_Manager::Take(std::size_t index) {
  if (index >= items_.size()) throw Range_Error("WOPR index out of range");
  // The name stays in the map, maybe with no WOPR, and its node is kept
  // aside: the WOPR comes back without allocating.
  const auto named = by_name_.find(items_[index]->Name);
  spare_ = named->second.extract(stamps_[index]);
  kept_name_ = named->first;
  std::unique_ptr<Wopr_Type> taken = std::move(items_[index]);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
  stamps_.erase(stamps_.begin() + static_cast<std::ptrdiff_t>(index));
  return taken;
}

void Wopr_Manager::Move_To_End(std::size_t index) {
  if (index >= items_.size()) throw Range_Error("WOPR index out of range");
  Stamps& stamps = by_name_.find(items_[index]->Name)->second;
  auto node = stamps.extract(stamps_[index]);
  node.value() = next_stamp_;
  stamps.insert(stamps.end(), std::move(node));
  const auto at = static_cast<std::ptrdiff_t>(index);
  // The new stamp exceeds every other, so rotating both vectors by one keeps stamps_ sorted.
  std::rotate(items_.begin() + at, items_.begin() + at + 1, items_.end());
  std::rotate(stamps_.begin() + at, stamps_.begin() + at + 1, stamps_.end());
  stamps_.back() = next_stamp_++;
}

void Wopr_Manager::Clear() {
  items_.clear();
  stamps_.clear();
  by_name_.clear();
  // spare_ stays; with no kept name it is not reused until Take or Keep_Room_For names one again.
  kept_name_.reset();
}

void Wopr_Manager::Unname(const Name_Text& name, Stamp stamp) noexcept {
  const auto named = by_name_.find(name);
  if (named == by_name_.end()) return;
  named->second.erase(stamp);
  // The kept name stays with no stamps, so its entry is still there when the WOPR comes back.
  if (named->second.empty() && kept_name_ != name) by_name_.erase(named);
}

std::size_t Wopr_Manager::Index_Of(Stamp stamp) const {
  return static_cast<std::size_t>(std::lower_bound(stamps_.begin(), stamps_.end(), stamp) -
                                  stamps_.begin());
}

std::optional<std::size_t> Wopr_Manager::Find(const Name_Text& name) const {
  const auto named = by_name_.find(name);
  // A kept name may map to an empty set; otherwise the set's first stamp is the earliest in
  // registry order.
  if (named == by_name_.end() || named->second.empty()) return std::nullopt;
  return Index_Of(*named->second.begin());
}

}  // namespace Kalvern::Database
