// Where each name's first record lies in users.bin, kept in memory so that a
// login costs the same at ten accounts as at a million. Only record numbers
// are held (8 bytes a slot, at most half the slots used), never names or
// passwords: a name is confirmed by the caller, who reads the record back
// from the file. Not thread safe: the registry's lock guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/fixed_text.hpp"

namespace Kalvern::Tolmane {

class Account_Index {
 public:
  // The most records it numbers; the registry refuses accounts past it.
  // (The slot is chosen by the 32-bit tag: at most 2^32 slots, half used.)
  static constexpr std::uint64_t Max_Records = 0x7FFF'FFFFULL;

  Account_Index();

  // The first added record for which `holds(record)` is true among those that
  // may hold `name` (a few at most, nearly always none but the right one);
  // nothing when none does.
  std::optional<std::uint32_t> Find(const Name_Text& name,
                                    const std::function<bool(std::uint32_t)>& holds) const;
  // Numbers `record` as holding `name`. REQUIRES: Find(name) answered nothing
  // and record < Max_Records.
  void Add(const Name_Text& name, std::uint32_t record);
  void Clear();
  std::size_t Size() const { return size_; }

 private:
  std::uint64_t Hash(const Name_Text& name) const;
  void Grow();

  // 0 for an empty slot; otherwise the tag (the high 32 bits of the name's
  // hash), then the record number plus one. The tag's low bits choose the
  // first slot to try; linear probing over a power-of-two table.
  std::vector<std::uint64_t> slots_;
  std::size_t size_ = 0;
  // Drawn at start, so that nobody can choose names that all meet in one run
  // of slots.
  std::uint64_t seed_;
};

}  // namespace Kalvern::Tolmane
