// A city and the city list (Kalvern.Nation_Manager).
//
// A city never changes once loaded, and every WOPR carries its own list of the
// ~1,000 loaded cities, copied whenever the WOPR is handed out and filtered by
// every blast. So the list holds references to shared immutable records: a copy
// copies pointers, not 232-byte records, and reversing only flips a flag. It
// still behaves exactly as a list of values (contents, order, equality,
// encoding); nothing can change a record through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/errors.hpp"
#include "core/fixed_text.hpp"
#include "core/positions.hpp"

namespace Kalvern {

struct Nation_Type {
  City_Name_Text Name = Blanks<200>();
  Gps_Coordonates_Type Position;
  std::int64_t Population = 0;
};

// Name is not compared.
bool operator==(const Nation_Type& left, const Nation_Type& right);

class Nation_Manager {
 public:
  using Block = std::vector<Nation_Type>;
  static constexpr std::size_t Max_Length = 2'147'483'647;

  Nation_Manager() = default;
  Nation_Manager(const Nation_Manager&) = default;
  Nation_Manager& operator=(const Nation_Manager&) = default;
  // The list moved from is left without a version: it no longer holds what
  // its version stood for.
  Nation_Manager(Nation_Manager&& other) noexcept;
  Nation_Manager& operator=(Nation_Manager&& other) noexcept;

  // A list of every record of `block`, in order, sharing the records.
  static Nation_Manager Share(std::shared_ptr<const Block> block);
  // A list of the records of `block` at `indices` (0-based), in that order,
  // sharing the records. Throws Range_Error for an index outside the block.
  static Nation_Manager Share(std::shared_ptr<const Block> block,
                              std::span<const std::uint32_t> indices);

  std::size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  // Logical order, from 0.
  const Nation_Type& operator[](std::size_t index) const {
    return *refs_[reversed_ ? refs_.size() - 1 - index : index];
  }

  void Append(const Nation_Type& nation);
  // Appends every element of `other` in its order, sharing the records.
  void Append(const Nation_Manager& other);
  void Clear();
  // O(1): the elements in the opposite order.
  void Reverse() {
    reversed_ = !reversed_;
    version_ = 0;
  }

  // A name for what the list holds now, for whoever keeps notes on many
  // lists: 0 (none) until Renew gives one never given before in the
  // process; copies carry it; every change through the list takes it away,
  // so a note kept under it never speaks for a list changed since. Equality
  // ignores it.
  std::uint64_t Version() const { return version_; }
  void Renew() noexcept;

  // Calls visit(nation) for every element in logical order.
  template <class Visit>
  void For_Each(Visit visit) const {
    if (reversed_) {
      for (auto it = refs_.rbegin(); it != refs_.rend(); ++it) visit(**it);
    } else {
      for (const Nation_Type* nation : refs_) visit(*nation);
    }
  }

  // Keeps the elements for which keep(nation) is true, each visited once in
  // storage order; relative order is kept. Returns how many were removed; a
  // call that removes nothing leaves the list untouched.
  template <class Keep>
  std::size_t Keep_If(Keep keep) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < refs_.size(); ++i) {
      if (keep(*refs_[i])) refs_[kept++] = refs_[i];
    }
    const std::size_t removed = refs_.size() - kept;
    if (removed != 0) {
      refs_.resize(kept);
      version_ = 0;
    }
    return removed;
  }

  // Raw access for fast paths: the references in storage order, and whether
  // the logical order is the reverse of it.
  std::span<const Nation_Type* const> Storage() const { return refs_; }
  bool Reversed() const { return reversed_; }
  // The blocks that keep the records alive.
  std::span<const std::shared_ptr<const Block>> Owners() const { return owners_; }

  friend bool operator==(const Nation_Manager& left, const Nation_Manager& right);

 private:
  void Own(const std::shared_ptr<const Block>& block);

  std::vector<const Nation_Type*> refs_;
  bool reversed_ = false;
  std::uint64_t version_ = 0;
  // Keeps the records alive; usually one shared table plus a few small blocks.
  std::vector<std::shared_ptr<const Block>> owners_;
  // The block that single appended records go into; never grown past its
  // capacity, since other lists may point into it.
  std::shared_ptr<Block> tail_;
};

}  // namespace Kalvern
