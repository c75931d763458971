/*
 * Implements the city list's out-of-line members: a list is a vector of pointers into shared,
 * never-changed record blocks, and owners_ keeps those blocks alive. Share builds a list over a
 * block, and Append adds either single records into a growing tail block or another list's
 * pointers. Every change sets version_ to 0, while Renew draws a fresh version from a process-wide
 * counter. Equality walks both lists in logical order and compares position and population only.
 */
#include "core/city_list.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace Kalvern {

bool operator==(const Nation_Type& left, const Nation_Type& right) {
  return left.Position == right.Position && left.Population == right.Population;
}

Nation_Manager::Nation_Manager(Nation_Manager&& other) noexcept
    : refs_(std::move(other.refs_)),
      reversed_(std::exchange(other.reversed_, false)),
      version_(std::exchange(other.version_, 0)),
      owners_(std::move(other.owners_)),
      tail_(std::move(other.tail_)) {}

Nation_Manager& Nation_Manager::operator=(Nation_Manager&& other) noexcept {
  if (&other != this) {
    refs_ = std::move(other.refs_);
    reversed_ = std::exchange(other.reversed_, false);
    version_ = std::exchange(other.version_, 0);
    owners_ = std::move(other.owners_);
    tail_ = std::move(other.tail_);
  }
  return *this;
}

void Nation_Manager::Renew() noexcept {
  static std::atomic<std::uint64_t> last{0};
  // fetch_add returns the old count, so the first call gives 1 and the next 2; no list ever
  // receives 0 from Renew.
  version_ = last.fetch_add(1, std::memory_order_relaxed) + 1;
}

Nation_Manager Nation_Manager::Share(std::shared_ptr<const Block> block) {
  Nation_Manager list;
  if (block->size() > Max_Length) throw Range_Error("city list too long");
  list.refs_.reserve(block->size());
  for (const Nation_Type& nation : *block) list.refs_.push_back(&nation);
  list.Own(block);
  return list;
}

Nation_Manager Nation_Manager::Share(std::shared_ptr<const Block> block,
                                     std::span<const std::uint32_t> indices) {
  Nation_Manager list;
  if (indices.size() > Max_Length) throw Range_Error("city list too long");
  list.refs_.reserve(indices.size());
  for (const std::uint32_t index : indices) {
    if (index >= block->size()) throw Range_Error("city index out of the table");
    list.refs_.push_back(&(*block)[index]);
  }
  list.Own(block);
  return list;
}

void Nation_Manager::Own(const std::shared_ptr<const Block>& block) {
  // A block already held is not added twice, so sharing the same table again keeps one owner
  // entry.
  if (std::find(owners_.begin(), owners_.end(), block) == owners_.end()) {
    owners_.push_back(block);
  }
}

void Nation_Manager::Append(const Nation_Type& nation) {
  if (refs_.size() >= Max_Length) throw Range_Error("city list full");
  version_ = 0;
  // Records appended one by one (off the wire) gather in blocks of growing
  // size, so a long list is not one allocation per city.
  if (!tail_ || tail_.use_count() != 2 || tail_->size() == tail_->capacity()) {
    auto block = std::make_shared<Block>();
    // Capacities run 16, 32, 64, up to a cap of 4096.
    block->reserve(tail_ ? std::min<std::size_t>(tail_->capacity() * 2, 4096) : 16);
    tail_ = block;
    owners_.push_back(std::move(block));
  }
  tail_->push_back(nation);
  // Reversed storage runs backwards, so the new last element belongs at the storage front.
  if (reversed_) {
    refs_.insert(refs_.begin(), &tail_->back());
  } else {
    refs_.push_back(&tail_->back());
  }
}

void Nation_Manager::Append(const Nation_Manager& other) {
  // Subtracting rather than adding keeps the size check from overflowing.
  if (other.size() > Max_Length - refs_.size()) throw Range_Error("city list full");
  // Appending from itself would push into the vector being walked, so a copy is walked instead.
  if (&other == this) {
    const Nation_Manager copy = other;
    Append(copy);
    return;
  }
  // Owners are taken first so that every pointer copied below stays alive.
  for (const auto& block : other.owners_) Own(block);
  version_ = 0;
  if (reversed_) {
    // Storage runs backwards: the appended elements go in front, reversed.
    std::vector<const Nation_Type*> joined;
    joined.reserve(refs_.size() + other.size());
    other.For_Each([&](const Nation_Type& nation) { joined.push_back(&nation); });
    // Example: logical A,B stored as B,A, plus C,D, gives D,C,B,A, which reads logically as
    // A,B,C,D.
    std::reverse(joined.begin(), joined.end());
    joined.insert(joined.end(), refs_.begin(), refs_.end());
    refs_.swap(joined);
  } else {
    refs_.reserve(refs_.size() + other.size());
    other.For_Each([&](const Nation_Type& nation) { refs_.push_back(&nation); });
  }
}

void Nation_Manager::Clear() {
  refs_.clear();
  owners_.clear();
  tail_.reset();
  reversed_ = false;
  version_ = 0;
}

bool operator==(const Nation_Manager& left, const Nation_Manager& right) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (!(left[i] == right[i])) return false;
  }
  return true;
}

}  // namespace Kalvern
