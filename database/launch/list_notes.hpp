// What a keeper of many lists of cities noted on each: the blast count the
// list was exact at, under the list's version (Nation_Manager::Version). A
// version names one content and copies carry it, so a note speaks for every
// copy; a list changed since has no version, or another. Not thread safe: the
// database lock guards it.
//
// Open addressing over a power of two slots, at most half of them used, so
// that a look-up costs about one cache line; 0 is no version and marks a free
// slot. Growing is the only thing that allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kalvern::Database {

class List_Notes {
 public:
  // The note under `version`, or null (always for version 0).
  std::uint64_t* Find(std::uint64_t version) noexcept;
  const std::uint64_t* Find(std::uint64_t version) const noexcept;
  // Room for `count` more notes, so that as many Put cannot fail. May throw
  // (storage); then nothing changed.
  void Make_Room(std::size_t count);
  // Notes `since` under a version (not 0) that has no note yet. False, noting
  // nothing, when there is no room for it.
  bool Put(std::uint64_t version, std::uint64_t since) noexcept;
  void Erase(std::uint64_t version) noexcept;
  // The note under `from` goes under `to` (not 0, without a note) as
  // `since`: never needs room.
  void Move(std::uint64_t from, std::uint64_t to, std::uint64_t since) noexcept;
  void Clear() noexcept;
  std::size_t size() const { return used_; }

 private:
  struct Slot {
    std::uint64_t version = 0;
    std::uint64_t since = 0;
  };
  std::size_t Home(std::uint64_t version) const noexcept;
  std::size_t Slot_Of(std::uint64_t version) const noexcept;  // slots_.size(): none

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace Kalvern::Database
