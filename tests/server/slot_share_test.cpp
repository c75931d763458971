/*
 * Checks Choose_Eviction, which takes the held slots, a newcomer's address, the current time and
 * an idle threshold, and picks a slot to end, or none so that the newcomer waits. Each Case lists
 * its holders by address; the test turns them into Held_Slot values in order and keeps a parallel
 * list of address and quiet time, so the chosen Index can be traced back to its holder. The
 * reported Rule is checked, and the Held and Newcomer_Held values are compared with what Held_By
 * gives over the same slots.
 */
#include "server/admission/slot_share.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Kalvern::Tolmane {
namespace {

using namespace std::chrono_literals;
using Clock = Held_Slot::Clock;

// Builds 192.0.2.N and dereferences the parse result, so the parse must succeed for every number
// the cases use.
Address_Key Ip(int last) {
  return *Parse_Address_Key("192.0.2." + std::to_string(last));
}

// Slots of one address, each quiet for the given seconds (a negative one:
// its connection still waits for its hand-over), logged in or not.
struct Holder {
  int Address;
  std::vector<int> Quiet_Seconds;
  // Applies only to slots with a quiet time; a slot still waiting for its hand-over is built as
  // not logged in regardless.
  bool Logged_In = true;
};

struct Case {
  const char* Name;
  std::vector<Holder> Holders;
  int Newcomer;
  std::chrono::seconds Idle_Evict;
  // The slot ended: its holder's address and its quiet time; 0: none, the
  // newcomer waits.
  int Ended_Address;
  // The quiet time of the ended slot; not used when Ended_Address is 0.
  int Ended_Quiet = 0;
  // The rule the Eviction must report; rows that leave it out expect the share rule.
  Eviction_Rule Rule = Eviction_Rule::Share;
};

// Several slots of one address, all quiet for `seconds`.
std::vector<int> Times(int count, int seconds) {
  return std::vector<int>(static_cast<std::size_t>(count), seconds);
}

TEST(Slot_Share, Chooses_By_The_Share_Of_Each_Address_Then_By_Idle_Time) {
  // Worked rows: address 1 holding three slots against the newcomer's address 2 holding one is two
  // above, so address 1's slot quiet for 4 s, the longest, is ended; with two slots it is only one
  // above and the newcomer waits.
  const std::vector<Case> cases = {
      {"the top address stands two above a fresh newcomer: its quietest, though busy",
       {{1, {0, 1, 0}}, {2, {9}}},
       3,
       0s,
       1,
       1},
      {"busy holders from 8 addresses: a fresh newcomer ends one anyway",
       {{1, Times(32, 0)},
        {2, Times(31, 0)},
        {3, Times(31, 0)},
        {4, Times(31, 0)},
        {5, Times(31, 0)},
        {6, Times(31, 0)},
        {7, Times(31, 0)},
        {8, Times(31, 0)},
        {9, {6}}},
       10,
       5s,
       1,
       0},
      {"exactly two above the newcomer's own address", {{1, {4, 2, 3}}, {2, {7}}}, 2, 0s, 1, 4},
      {"one above only: the newcomer waits", {{1, {4, 2}}, {2, {7}}}, 2, 0s, 0},
      {"a newcomer from the top address itself waits", {{1, Times(5, 3)}, {2, {1}}}, 1, 0s, 0},
      {"two top addresses: the quieter session of either",
       {{1, {2, 3}}, {2, {5, 1}}, {3, {9}}},
       4,
       0s,
       2,
       5},
      {"sessions before their login count and may be ended",
       {{1, {8, 2}, false}, {2, {9}}},
       3,
       0s,
       1,
       8},
      {"a connection still waiting for its hand-over counts, but is never ended",
       {{1, {-1, -1, 2}}, {2, {9}}},
       3,
       0s,
       1,
       2},
      {"lone sessions only, none idle long enough: the newcomer waits",
       {{1, {100}}, {2, {100}}, {3, {3}}},
       4,
       200s,
       0},
      {"lone sessions only: the longest idle yields to a newcomer holding none",
       {{1, {6}}, {2, {9}}, {3, {3}}},
       4,
       5s,
       2,
       9,
       Eviction_Rule::Idle},
      {"a lone idle session never yields to a newcomer whose address holds a slot",
       {{1, Times(30, 0)}, {2, Times(31, 0)}, {9, {60}}},
       1,
       5s,
       0},
      {"a newcomer's own idle session yields to it",
       {{1, {6, 1}}, {2, {60}}},
       1,
       5s,
       1,
       6,
       Eviction_Rule::Idle},
      {"one above only, but idle: it yields",
       {{1, {4, 7}}, {2, {60}}},
       2,
       5s,
       1,
       7,
       Eviction_Rule::Idle},
      {"the share rule before a longer idle session elsewhere",
       {{1, {6, 6, 6}}, {2, {60, 60}}, {3, {0}}},
       3,
       5s,
       1,
       6,
       Eviction_Rule::Share},
      {"quiet before its login is not idle: the newcomer waits",
       {{1, {60}, false}, {2, {60}, false}},
       1,
       5s,
       0},
      {"idle, not logged in, another address: the newcomer waits",
       {{1, {60}, false}, {2, {60}, false}},
       3,
       5s,
       0},
  };
  // One now serves both for building quiet times and for choosing, so each quiet time is an exact
  // number of whole seconds.
  const Clock::time_point now = Clock::now();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    std::vector<Held_Slot> slots;
    std::vector<std::pair<int, int>> who;  // per slot: address, quiet seconds
    for (const Holder& holder : test.Holders) {
      for (const int quiet : holder.Quiet_Seconds) {
        // Starts with no Quiet_Since and not logged in, the state of a connection waiting for its
        // hand-over; only a non-negative quiet time fills in both fields.
        Held_Slot slot{Ip(holder.Address), std::nullopt, false};
        if (quiet >= 0) {
          slot.Quiet_Since = now - std::chrono::seconds(quiet);
          slot.Logged_In = holder.Logged_In;
        }
        slots.push_back(slot);
        // who[i] describes slots[i], since both are filled in the same order.
        who.emplace_back(holder.Address, quiet);
      }
    }
    const std::optional<Eviction> chosen =
        Choose_Eviction(slots, Ip(test.Newcomer), now, test.Idle_Evict);
    if (test.Ended_Address == 0) {
      // gtest builds the streamed message only when the expectation fails, that is when chosen
      // holds a value, so chosen-> is reached only then.
      EXPECT_FALSE(chosen) << who[chosen->Index].first << " " << who[chosen->Index].second;
      continue;
    }
    // ASSERT ends the case before chosen-> would be used on an empty result.
    ASSERT_TRUE(chosen);
    EXPECT_EQ(who[chosen->Index], std::make_pair(test.Ended_Address, test.Ended_Quiet));
    EXPECT_EQ(chosen->Rule, test.Rule);
    EXPECT_EQ(chosen->Held, Held_By(slots, Ip(test.Ended_Address)));
    EXPECT_EQ(chosen->Newcomer_Held, Held_By(slots, Ip(test.Newcomer)));
  }
}

}  // namespace
}  // namespace Kalvern::Tolmane
