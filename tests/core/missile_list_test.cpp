/*
 * Tests the bounded missile list's edits by reading back the sequence of charges after each step,
 * since elements built here differ only in charge. The tests cover the order kept by appending,
 * prepending, erasing, keep-if and adding a list to itself. They check that growth past Max_Length
 * throws Range_Error and leaves the list as it was. They also check that a batch Erase_At matches
 * erasing the same places one at a time from the back, and that it changes Version whenever it
 * removes something.
 */
#include "core/missile_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace Kalvern {
namespace {

// Only the charge is set, so the charge alone identifies each element in the expectations.
Missile_Type Missile(double charge) {
  Missile_Type missile;
  missile.Charge = charge;
  return missile;
}

// Collects the charges in iteration order, so whole contents compare with one EXPECT_EQ.
std::vector<double> Charges(const Weapon_Manager& list) {
  std::vector<double> charges;
  for (const Missile_Type& missile : list) charges.push_back(missile.Charge);
  return charges;
}

TEST(Weapon_Manager, AppendPrependEraseAndKeepIfKeepOrder) {
  Weapon_Manager list;
  list.Append(Missile(1));
  list.Append(Missile(2));
  Weapon_Manager block;
  block.Append(Missile(3));
  block.Append(Missile(4));
  // Prepending {3, 4} to {1, 2} gives {3, 4, 1, 2}; block is appended again afterwards, so
  // prepending must leave it intact.
  list.Prepend(block);
  list.Append(block);
  EXPECT_EQ(Charges(list), (std::vector<double>{3, 4, 1, 2, 3, 4}));
  // Erasing index 0 leaves five elements, so index 4 is then the trailing 4; after that only four
  // remain and index 4 is out of range.
  list.Erase(0);
  list.Erase(4);
  EXPECT_EQ(Charges(list), (std::vector<double>{4, 1, 2, 3}));
  EXPECT_THROW(list.Erase(4), Range_Error);
  list.Keep_If([](const Missile_Type& missile) { return missile.Charge != 2; });
  EXPECT_EQ(Charges(list), (std::vector<double>{4, 1, 3}));
  // Adding the list to itself must double its three elements, not re-read elements appended during
  // the same call.
  list.Append(list);
  EXPECT_EQ(Charges(list), (std::vector<double>{4, 1, 3, 4, 1, 3}));
  // Prepending itself doubles 6 to 12.
  list.Prepend(list);
  EXPECT_EQ(list.size(), 12U);
  Weapon_Manager other;
  other.Swap(list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(other.size(), 12U);
}

TEST(Weapon_Manager, RefusesToGrowPastOneMillionAndStaysUnchanged) {
  Weapon_Manager thousand;
  // 999 copies of the thousand give 999,000; the 999-element almost (charges 1 to 999) and one
  // more missile bring the size to exactly Max_Length.
  for (int i = 0; i < 1000; ++i) thousand.Append(Missile(i));
  Weapon_Manager list;
  for (int i = 0; i < 999; ++i) list.Append(thousand);
  Weapon_Manager almost = thousand;
  almost.Erase(0);
  list.Prepend(almost);
  list.Append(Missile(-1));
  ASSERT_EQ(list.size(), Weapon_Manager::Max_Length);
  EXPECT_THROW(list.Append(Missile(-2)), Range_Error);
  EXPECT_THROW(list.Append(thousand), Range_Error);
  EXPECT_THROW(list.Prepend(thousand), Range_Error);
  // Appending the full list to itself would double it, so it is refused like the rest.
  EXPECT_THROW(list.Append(list), Range_Error);
  EXPECT_EQ(list.size(), Weapon_Manager::Max_Length);
  // The front is still almost's first charge and the back is still -1, so none of the refused
  // calls changed the list.
  EXPECT_EQ(list[0].Charge, 1.0);
  EXPECT_EQ(list[Weapon_Manager::Max_Length - 1].Charge, -1.0);
  list.Append(Weapon_Manager{});  // adding nothing is fine
}

// Erase_At against erasing the same places one by one, the last first, on
// random lists and places: first, last, neighbours, none and all included.
TEST(Weapon_Manager, EraseAtRemovesThePlacesAsErasingEachDoes) {
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    // Sizes run from 0 to 39, so the empty list is included.
    const auto size = static_cast<std::uint32_t>(random() % 40);
    Weapon_Manager list;
    for (std::uint32_t i = 0; i < size; ++i) list.Append(Missile(i));
    std::vector<std::uint32_t> places;
    // Mode 0 picks no place, mode 1 picks each place with chance 1/8, mode 2 with chance 1/2, and
    // mode 3 picks every place; places stay in increasing order.
    const std::uint32_t odds = random() % 4;  // none, few, many, all
    for (std::uint32_t i = 0; i < size; ++i) {
      if (odds == 3 || (odds != 0 && random() % (odds == 1 ? 8 : 2) == 0)) places.push_back(i);
    }
    Weapon_Manager literal = list;
    // Erasing the highest place first keeps the indices still to be erased valid; going forward
    // would shift them.
    for (auto place = places.rbegin(); place != places.rend(); ++place) literal.Erase(*place);
    const std::uint64_t before = list.Version();
    list.Erase_At(places);
    EXPECT_EQ(Charges(list), Charges(literal)) << "round " << round;
    // Version is only required to change when something was removed.
    if (!places.empty()) {
      EXPECT_NE(list.Version(), before);
    }
  }
}

}  // namespace
}  // namespace Kalvern
