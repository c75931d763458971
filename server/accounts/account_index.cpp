/*
 * Maps names to record numbers with an open-addressed table probed linearly. Each slot packs the
 * high 32 bits of a seeded hash as a tag with the record number plus one; the names themselves are
 * never stored, so Find leaves the final match to the caller's `holds` check. Add keeps the table
 * at most half full by doubling it first, which keeps probes short and always leaves an empty slot
 * to end a search. No entry is ever removed except by Clear.
 */
#include "server/accounts/account_index.hpp"

#include <random>

namespace Kalvern::Tolmane {
namespace {

constexpr std::size_t First_Slots = 64;

// splitmix64's finaliser: every input bit reaches every output bit.
std::uint64_t Mix(std::uint64_t value) {
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
  return value ^ (value >> 31);
}

std::uint32_t Tag(std::uint64_t hash) {
  return static_cast<std::uint32_t>(hash >> 32);
}

std::uint64_t Slot(std::uint64_t hash, std::uint32_t record) {
  // Record plus one, so even record 0 under tag 0 gives a nonzero slot, and 0 can mark a slot as
  // empty.
  return (std::uint64_t{Tag(hash)} << 32) | (std::uint64_t{record} + 1);
}

std::uint32_t Record_Of(std::uint64_t slot) {
  return static_cast<std::uint32_t>(slot & 0xFFFF'FFFFULL) - 1;
}

}  // namespace

Account_Index::Account_Index() : slots_(First_Slots, 0), seed_(std::random_device{}()) {
  // Two random_device draws make the 64-bit seed, so slot order differs from one index to the
  // next.
  seed_ = (seed_ << 32) ^ std::random_device{}();
}

std::uint64_t Account_Index::Hash(const Name_Text& name) const {
  std::uint64_t hash = seed_;
  for (std::size_t at = 0; at < name.size(); at += 8) {
    std::uint64_t word = 0;
    for (std::size_t byte = 0; byte < 8; ++byte) {
      word |= std::uint64_t{static_cast<unsigned char>(name[at + byte])} << (8 * byte);
    }
    hash = Mix(hash ^ word);
  }
  return hash;
}

std::optional<std::uint32_t> Account_Index::Find(
    const Name_Text& name, const std::function<bool(std::uint32_t)>& holds) const {
  const std::uint64_t hash = Hash(name);
  const std::size_t mask = slots_.size() - 1;
  // Starts at the tag's low bits: with 64 slots, mask 63 and tag 0x12345, probing begins at slot
  // 5.
  for (std::size_t at = Tag(hash) & mask;; at = (at + 1) & mask) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) return std::nullopt;
    // Tags can collide, so a record counts as found only when `holds` confirms that it has the
    // name.
    if (Tag(slot) == Tag(hash) && holds(Record_Of(slot))) return Record_Of(slot);
  }
}

void Account_Index::Add(const Name_Text& name, std::uint32_t record) {
  // Grows before the insert that would pass half: at 32 entries in 64 slots, the 33rd makes 66 >
  // 64 and doubles the table to 128.
  if (2 * (size_ + 1) > slots_.size()) Grow();
  const std::uint64_t hash = Hash(name);
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = Tag(hash) & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = Slot(hash, record);
  ++size_;
}

void Account_Index::Clear() {
  slots_.assign(First_Slots, 0);
  size_ = 0;
}

// Doubles the table. The names are not at hand, but a slot is chosen by the
// tag alone, and the table never passes 2^32 slots, so each slot is placed
// again from what it holds.
void Account_Index::Grow() {
  std::vector<std::uint64_t> old(slots_.size() * 2, 0);
  // After the swap, old holds the full table and slots_ the empty one of double the size.
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint64_t slot : old) {
    if (slot == 0) continue;
    std::size_t at = Tag(slot) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

}  // namespace Kalvern::Tolmane
