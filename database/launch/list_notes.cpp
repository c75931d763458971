/*
 * An open-addressing hash table that maps list versions to the blast count noted for each.
 * Lookups, inserts and erases all probe linearly from a hashed home slot, and version 0 marks a
 * free slot. Put never allocates and refuses once half the slots would be used, so callers reserve
 * first with Make_Room; that half-empty table is what lets every probe reach a free slot and stop.
 */
#include "database/launch/list_notes.hpp"

#include <bit>
#include <utility>

namespace Kalvern::Database {

std::size_t List_Notes::Home(std::uint64_t version) const noexcept {
  // Fibonacci hashing: versions are consecutive numbers, spread over the slots.
  const std::uint64_t spread = version * 0x9E37'79B9'7F4A'7C15ULL;
  // The slot count is a power of two, so countr_zero gives its log2 and the shift keeps just that
  // many top bits of the product: with 16 slots, the top 4 bits pick a slot in 0..15.
  return static_cast<std::size_t>(spread >> (64 - std::countr_zero(slots_.size())));
}

std::size_t List_Notes::Slot_Of(std::uint64_t version) const noexcept {
  // Version 0 can never be found because it is the free marker, and an empty table has no slots to
  // probe; both answer slots_.size(), meaning none.
  if (version == 0 || slots_.empty()) return slots_.size();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = Home(version);; i = (i + 1) & mask) {
    if (slots_[i].version == version) return i;
    // Reaching a free slot ends the search: linear probing never leaves a gap between a note and
    // its home slot, and at least half the slots are always free, so this loop stops.
    if (slots_[i].version == 0) return slots_.size();
  }
}

std::uint64_t* List_Notes::Find(std::uint64_t version) noexcept {
  const std::size_t slot = Slot_Of(version);
  return slot == slots_.size() ? nullptr : &slots_[slot].since;
}

const std::uint64_t* List_Notes::Find(std::uint64_t version) const noexcept {
  const std::size_t slot = Slot_Of(version);
  return slot == slots_.size() ? nullptr : &slots_[slot].since;
}

// For example, with 16 slots, used_ 5 and count 10, needed is 15, and 30 > 16 doubles size to 32.
// The new table is filled in a separate object and only then moved in, so a failed resize leaves
// this one unchanged.
void List_Notes::Make_Room(std::size_t count) {
  const std::size_t needed = used_ + count;
  if (2 * needed <= slots_.size()) return;
  std::size_t size = slots_.empty() ? 16 : slots_.size();
  while (2 * needed > size) size *= 2;
  List_Notes grown;
  grown.slots_.resize(size);
  for (const Slot& slot : slots_) {
    if (slot.version != 0) grown.Put(slot.version, slot.since);
  }
  *this = std::move(grown);
}

bool List_Notes::Put(std::uint64_t version, std::uint64_t since) noexcept {
  // Keeps the load at half or less: with 16 slots and 8 used, 2 * 9 = 18 > 16 refuses.
  if (2 * (used_ + 1) > slots_.size()) return false;
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = Home(version);
  while (slots_[i].version != 0) i = (i + 1) & mask;
  slots_[i] = {version, since};
  ++used_;
  return true;
}

// Backward shift: the notes after the freed slot that would no longer be
// found from their home move up into it.
void List_Notes::Erase(std::uint64_t version) noexcept {
  std::size_t hole = Slot_Of(version);
  if (hole == slots_.size()) return;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = (hole + 1) & mask; slots_[i].version != 0; i = (i + 1) & mask) {
    const std::size_t home = Home(slots_[i].version);
    // Stays unless its home lies cyclically in (hole, i].
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      slots_[hole] = slots_[i];
      hole = i;
    }
  }
  slots_[hole] = {};
  --used_;
}

void List_Notes::Move(std::uint64_t from, std::uint64_t to, std::uint64_t since) noexcept {
  Erase(from);
  // Room holds only when `from` had a note: Erase then lowers used_ by one before Put checks
  // again.
  Put(to, since);  // the slot freed is room enough
}

void List_Notes::Clear() noexcept {
  // Keeps the slots' storage, so a Clear followed by refilling allocates nothing.
  for (Slot& slot : slots_) slot = {};
  used_ = 0;
}

}  // namespace Kalvern::Database
