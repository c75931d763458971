/*
 * Counts each address's slots once in a map, then runs one picker over the slot list with two
 * filters: the share filter first, then, if it names no slot and idle ending is on, the idle
 * filter. Both filters and the reported Held and Newcomer_Held use these same counts.
 */
#include "server/admission/slot_share.hpp"

#include <map>

namespace Kalvern::Tolmane {

int Held_By(std::span<const Held_Slot> slots, const Address_Key& address) {
  int count = 0;
  for (const Held_Slot& slot : slots) count += slot.Address == address ? 1 : 0;
  return count;
}

std::optional<Eviction> Choose_Eviction(std::span<const Held_Slot> slots,
                                        const Address_Key& newcomer,
                                        Held_Slot::Clock::time_point now,
                                        std::chrono::seconds idle_evict) {
  std::map<Address_Key, int> held;
  for (const Held_Slot& slot : slots) ++held[slot.Address];
  // Looked up without operator[], so a newcomer whose address holds no slot gets 0 and is not
  // added to the counts that the filters and `most` read.
  const int newcomer_held = held.contains(newcomer) ? held.at(newcomer) : 0;
  int most = 0;
  for (const auto& [address, count] : held) most = std::max(most, count);

  // Among the slots `eligible` lets through, the one whose address holds
  // the most, then the longest quiet (then the lowest).
  const auto choose = [&](auto eligible, Eviction_Rule rule) -> std::optional<Eviction> {
    std::optional<Eviction> chosen;
    Held_Slot::Clock::time_point chosen_since{};
    for (std::size_t index = 0; index < slots.size(); ++index) {
      const Held_Slot& slot = slots[index];
      // Slots with no running session are skipped here, which also keeps the idle filter's
      // dereference of Quiet_Since from ever reaching an empty one.
      if (!slot.Quiet_Since || !eligible(slot)) continue;
      const int count = held.at(slot.Address);
      if (!chosen || count > chosen->Held ||
          (count == chosen->Held && *slot.Quiet_Since < chosen_since)) {
        chosen = Eviction{index, rule, count, newcomer_held};
        chosen_since = *slot.Quiet_Since;
      }
    }
    return chosen;
  };

  // Example: the newcomer's address holds 1 and another holds 3; 3 >= 1 + 2, so one of those 3
  // goes, leaving 2 against the newcomer's 2.
  if (most >= newcomer_held + 2) {
    const auto share = choose([&](const Held_Slot& slot) { return held.at(slot.Address) == most; },
                              Eviction_Rule::Share);
    if (share) return share;
  }
  if (idle_evict.count() <= 0) return std::nullopt;
  return choose(
      [&](const Held_Slot& slot) {
        return slot.Logged_In && now - *slot.Quiet_Since >= idle_evict &&
               (slot.Address == newcomer || held.at(slot.Address) > newcomer_held);
      },
      Eviction_Rule::Idle);
}

}  // namespace Kalvern::Tolmane
