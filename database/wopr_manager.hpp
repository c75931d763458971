// The registry of WOPRs (Kalvern.Database.Wopr_Manager): WOPRs in registry
// order, found by owner name. Each WOPR lives in its own allocation so that
// moving one to the end or dropping one moves pointers, not records. A map
// from owner name to that owner's WOPRs, kept with the registry, finds the
// first WOPR of a name without going through the others. Not thread safe: the
// database lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/kalvern.hpp"

namespace Kalvern::Database {

// WOPRs are the same WOPR when their owner names match; nothing else counts.
bool operator==(const Wopr_Type& left, const Wopr_Type& right);

class Wopr_Manager {
 public:
  static constexpr std::size_t Max_Length = 2'147'483'647;

  Wopr_Manager() = default;
  // Copies every WOPR: the copy shares nothing mutable with the original.
  Wopr_Manager(const Wopr_Manager& other);
  Wopr_Manager& operator=(const Wopr_Manager& other);
  Wopr_Manager(Wopr_Manager&&) noexcept = default;
  Wopr_Manager& operator=(Wopr_Manager&&) noexcept = default;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // 0-based, registry order. The owner name of a registered WOPR is not to
  // be changed through it: the map by name would no longer find it.
  Wopr_Type& operator[](std::size_t index) { return *items_[index]; }
  const Wopr_Type& operator[](std::size_t index) const { return *items_[index]; }

  // Appends at the end. On any failure (full registry, no storage) the
  // registry and `wopr` are left as they were.
  void Append(Wopr_Type&& wopr);
  void Append(const Wopr_Type& wopr);
  // Appends a WOPR handed over by Take, in its own allocation: allocates
  // nothing when it bears the name of the WOPR Take handed over last (or of
  // Keep_Room_For) and the registry has room for it; on a failure `wopr`
  // still holds it.
  void Append(std::unique_ptr<Wopr_Type>&& wopr);
  // Removes the WOPR at `index` and hands it over in its own allocation; later
  // WOPRs move up. The registry keeps room for it to come back.
  std::unique_ptr<Wopr_Type> Take(std::size_t index);
  // Room for `count` WOPRs in all.
  void Reserve(std::size_t count);
  // Makes the next Append of a WOPR of `name` handed over by Take allocate
  // nothing, as Take itself does (for a registry built anew meanwhile).
  void Keep_Room_For(const Name_Text& name);
  // Moves the WOPR at `index` to the end; the others keep their order.
  void Move_To_End(std::size_t index);
  void Clear();

  // The index of the first WOPR owned by `name` in registry order, without
  // going through the others: O(log n).
  std::optional<std::size_t> Find(const Name_Text& name) const;

  // Keeps the WOPRs for which keep(index, wopr) is true, in order. Takes no
  // storage; keep must not throw.
  template <class Keep>
  void Keep_If(Keep keep) noexcept {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (keep(i, *items_[i])) {
        if (kept != i) {
          items_[kept] = std::move(items_[i]);
          stamps_[kept] = stamps_[i];
        }
        ++kept;
      } else {
        Unname(items_[i]->Name, stamps_[i]);
      }
    }
    items_.resize(kept);
    stamps_.resize(kept);
  }

 private:
  // Registry order is the order of stamps: every WOPR gets a greater one as
  // it is appended or moved to the end, and the stamps stand in increasing
  // order beside the WOPRs, so a stamp's index is found by bisection.
  using Stamp = std::uint64_t;
  using Stamps = std::set<Stamp>;
  struct Name_Hash {
    std::size_t operator()(const Name_Text& name) const;
  };

  void Make_Room();
  // Forgets `stamp` of `name`; the name goes when it holds no WOPR any more.
  void Unname(const Name_Text& name, Stamp stamp) noexcept;
  std::size_t Index_Of(Stamp stamp) const;

  std::vector<std::unique_ptr<Wopr_Type>> items_;
  std::vector<Stamp> stamps_;  // beside items_
  Stamp next_stamp_ = 0;
  std::unordered_map<Name_Text, Stamps, Name_Hash> by_name_;
  // What Take took out of the map, so that the WOPR goes back without
  // allocating (storage may be what ran out), and the name it goes back
  // under, kept in the map meanwhile.
  std::optional<Stamps::node_type> spare_;
  std::optional<Name_Text> kept_name_;
};

}  // namespace Kalvern::Database
