/*
 * Carries out the missile list's changes. Each adding operation checks the room left under
 * Max_Length before touching the list, so that a refusal leaves it unchanged. Appending at the end
 * keeps the version; prepending and every removal take a fresh one from a counter shared by all
 * lists.
 */
#include "core/missile_list.hpp"

#include <algorithm>
#include <atomic>

namespace Kalvern {

bool operator==(const Missile_Type& left, const Missile_Type& right) {
  return left.Position == right.Position && left.Charge == right.Charge &&
         left.Target == right.Target;
}

std::uint64_t Weapon_Manager::Next_Version() noexcept {
  // fetch_add gives each caller, on any thread, a value no other caller gets, starting at 1.
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void Weapon_Manager::Check_Room(std::size_t added) const {
  // Comparing `added` with the room left, rather than the sum with Max_Length, keeps a large
  // `added` from wrapping the sum.
  if (added > Max_Length - items_.size()) throw Range_Error("missile list full");
}

void Weapon_Manager::Append(const Missile_Type& missile) {
  Check_Room(1);
  items_.push_back(missile);
}

void Weapon_Manager::Append(const Weapon_Manager& missiles) {
  Check_Room(missiles.size());
  items_.insert(items_.end(), missiles.items_.begin(), missiles.items_.end());
}

void Weapon_Manager::Append_Picked(const Weapon_Manager& from,
                                   const std::vector<std::uint32_t>& places) {
  Check_Room(places.size());
  // All the room first, so that a failure appends none; grown as appends
  // grow it, so that calls in a row do not copy the list each time.
  if (items_.capacity() - items_.size() < places.size()) {
    // Example: 10 missiles, capacity 16, 10 places: room 6 is short, so capacity becomes max(20,
    // min(32, Max_Length)) = 32, doubling as push_back would.
    items_.reserve(
        std::max(items_.size() + places.size(), std::min(2 * items_.capacity(), Max_Length)));
  }
  // Each place is taken as an index of `from` unchecked, so it must be below from.size().
  for (const std::uint32_t place : places) items_.push_back(from.items_[place]);
}

void Weapon_Manager::Prepend(const Weapon_Manager& missiles) {
  Check_Room(missiles.size());
  items_.insert(items_.begin(), missiles.items_.begin(), missiles.items_.end());
  // Prepending shifts every missile already held, so the version changes.
  version_ = Next_Version();
}

void Weapon_Manager::Erase_At(const std::vector<std::uint32_t>& places) noexcept {
  if (places.empty()) return;
  // Each run between two removed missiles moves down as one block.
  auto to = items_.begin() + static_cast<std::ptrdiff_t>(places[0]);
  // Example: a b c d e f with places {1, 3}: c moves to index 1, then e f to 2, and the tail erase
  // leaves a c e f.
  for (std::size_t g = 0; g < places.size(); ++g) {
    const std::size_t end = g + 1 < places.size() ? places[g + 1] : items_.size();
    to = std::copy(items_.begin() + static_cast<std::ptrdiff_t>(places[g]) + 1,
                   items_.begin() + static_cast<std::ptrdiff_t>(end), to);
  }
  items_.erase(to, items_.end());
  version_ = Next_Version();
}

void Weapon_Manager::Erase(std::size_t index) {
  if (index >= items_.size()) throw Range_Error("missile index out of range");
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
  version_ = Next_Version();
}

}  // namespace Kalvern
