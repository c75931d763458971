// The registry of WOPRs (Kalvern.Database.Wopr_Manager): WOPRs in registry
// order, found by owner name. Each WOPR lives in its own allocation so that
// moving one to the end or dropping one moves pointers, not records. Not
// thread safe: the database lock guards it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "kalvern.hpp"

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
  // 0-based, registry order.
  Wopr_Type& operator[](std::size_t index) { return *items_[index]; }
  const Wopr_Type& operator[](std::size_t index) const { return *items_[index]; }

  // Appends at the end. On any failure (full registry, no storage) the
  // registry and `wopr` are left as they were.
  void Append(Wopr_Type&& wopr);
  void Append(const Wopr_Type& wopr);
  // Appends a WOPR handed over by Take, in its own allocation: allocates
  // nothing while the registry has room for it (Reserve), and on a failure
  // `wopr` still holds it.
  void Append(std::unique_ptr<Wopr_Type>&& wopr);
  // Removes the WOPR at `index` and hands it over in its own allocation; later
  // WOPRs move up. The registry keeps room for it to come back.
  std::unique_ptr<Wopr_Type> Take(std::size_t index);
  // Room for `count` WOPRs in all.
  void Reserve(std::size_t count) { items_.reserve(count); }
  // Moves the WOPR at `index` to the end; the others keep their order.
  void Move_To_End(std::size_t index);
  void Clear() { items_.clear(); }

  // The index of the first WOPR owned by `name`, scanning from the start.
  std::optional<std::size_t> Find(const Name_Text& name) const;

  // Keeps the WOPRs for which keep(index, wopr) is true, in order.
  template <class Keep>
  void Keep_If(Keep keep) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (keep(i, *items_[i])) {
        if (kept != i) items_[kept] = std::move(items_[i]);
        ++kept;
      }
    }
    items_.resize(kept);
  }

 private:
  void Make_Room();

  std::vector<std::unique_ptr<Wopr_Type>> items_;
};

}  // namespace Kalvern::Database
