// A missile and the missile list (Kalvern.Weapon_Manager): at most 1,000,000
// missiles, element equality by Position, Charge and Target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/page_storage.hpp"
#include "core/positions.hpp"

namespace Kalvern {

// A Boolean as carried on the wire: 0 false, 1 true, any other byte kept as it
// came so that it goes back out unchanged.
using Boolean_Byte = std::uint8_t;

struct Missile_Type {
  Boolean_Byte Active = 1;        // carried, never read
  double Charge = 1.0;            // cost when armed; blast radius = Charge * Charge_Factor
  Gps_Coordonates_Type Position;  // where the missile stands
  Gps_Coordonates_Type Target;    // centre of its blast
};

// Active is not compared.
bool operator==(const Missile_Type& left, const Missile_Type& right);

// Growable list of missiles in order. Indices are 0-based here; a count beyond
// Max_Length throws Range_Error and leaves the list unchanged. Not thread safe.
class Weapon_Manager {
 public:
  static constexpr std::size_t Max_Length = 1'000'000;

  Weapon_Manager() : version_(Next_Version()) {}
  // A copy or a moved list is another list: it gets its own version. A long
  // list's copy asks for its pages at once (page_storage.hpp): a player's
  // WOPR is copied for every WOPR_GET.
  Weapon_Manager(const Weapon_Manager& other) : version_(Next_Version()) {
    Kalvern::Reserve_To_Fill(items_, other.items_.size());
    items_.assign(other.items_.begin(), other.items_.end());
  }
  Weapon_Manager(Weapon_Manager&& other) noexcept
      : items_(std::move(other.items_)), version_(Next_Version()) {
    other.version_ = Next_Version();
  }
  Weapon_Manager& operator=(const Weapon_Manager& other) {
    items_ = other.items_;
    version_ = Next_Version();
    return *this;
  }
  Weapon_Manager& operator=(Weapon_Manager&& other) noexcept {
    items_ = std::move(other.items_);
    version_ = Next_Version();
    other.version_ = Next_Version();
    return *this;
  }
  ~Weapon_Manager() = default;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Missile_Type& operator[](std::size_t index) const { return items_[index]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  const std::vector<Missile_Type>& Items() const { return items_; }

  // Changes with every change to the list other than appending at its end,
  // and no two lists ever share one: whoever saw version V with N missiles
  // knows, seeing V again, that the first N missiles are still the same.
  std::uint64_t Version() const { return version_; }

  void Append(const Missile_Type& missile);
  void Append(const Weapon_Manager& missiles);
  // Appends the missiles of `from` at `places`, in that order.
  void Append_Picked(const Weapon_Manager& from, const std::vector<std::uint32_t>& places);
  // Inserts a whole list before the first element, as one block.
  void Prepend(const Weapon_Manager& missiles);
  void Erase(std::size_t index);
  void Clear() {
    items_.clear();
    version_ = Next_Version();
  }
  // Room for `count` missiles in all (at most Max_Length), so that appends up
  // to it allocate nothing and cannot fail for want of storage.
  void Reserve(std::size_t count) { items_.reserve(count < Max_Length ? count : Max_Length); }
  // The same for a list about to be filled up to `count`: the room's pages
  // are made present at once (page_storage.hpp).
  void Reserve_To_Fill(std::size_t count) {
    Kalvern::Reserve_To_Fill(items_, count < Max_Length ? count : Max_Length);
  }
  // Empties the list and makes that room with the storage written once, so
  // that appends up to `count` take no page fault either: for a list filled
  // under a lock.
  void Clear_With_Room(std::size_t count) {
    items_.clear();
    items_.resize(count < Max_Length ? count : Max_Length);
    items_.clear();
    version_ = Next_Version();
  }
  void Swap(Weapon_Manager& other) noexcept {
    items_.swap(other.items_);
    version_ = Next_Version();
    other.version_ = Next_Version();
  }
  // Removes the missiles at `places` (increasing, each below size()), the
  // others kept in order; only those after the first removed move. Never
  // allocates.
  void Erase_At(const std::vector<std::uint32_t>& places) noexcept;
  // Keeps the missiles for which keep(missile) is true, in order.
  template <class Keep>
  void Keep_If(Keep keep) {
    std::erase_if(items_, [&](const Missile_Type& missile) { return !keep(missile); });
    version_ = Next_Version();
  }

  friend bool operator==(const Weapon_Manager& left, const Weapon_Manager& right) {
    return left.items_ == right.items_;
  }

 private:
  void Check_Room(std::size_t added) const;
  static std::uint64_t Next_Version() noexcept;

  std::vector<Missile_Type> items_;
  std::uint64_t version_;
};

}  // namespace Kalvern
