/*
 * Tests the city list against the plain vector of values a user should see, through appending
 * cities or whole lists, reversing, filtering with Keep_If, comparing, copying and sharing a
 * block. Ids reads each list three ways and checks that they agree, so every test also checks the
 * storage order behind the reversed flag. The random test runs four lists through thousands of
 * mixed operations beside vectors of populations and compares all of them after every step.
 */
#include "core/city_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace Kalvern {
namespace {

// Each city is told apart by its population, which the tests keep unique.
Nation_Type City(std::int64_t id) {
  Nation_Type city;
  city.Name = To_Text<200>("city " + std::to_string(id));
  // The first component follows id % 180, so positions differ for ids 1 to 180 but repeat after
  // that.
  city.Position =
      Gps_Coordonates_Type{{static_cast<float>(id % 180), 1.0F, 2.0F}, {3.0F, 4.0F, 5.0F}};
  city.Population = id;
  return city;
}

std::vector<std::int64_t> Ids(const Nation_Manager& list) {
  std::vector<std::int64_t> ids;
  list.For_Each([&](const Nation_Type& city) { ids.push_back(city.Population); });
  // The three ways of reading the list agree.
  EXPECT_EQ(ids.size(), list.size());
  const auto storage = list.Storage();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(list[i].Population, ids[i]);
    // When the list is reversed, logical index i sits in the mirrored storage slot: with three
    // cities, index 0 reads storage slot 2.
    const std::size_t raw = list.Reversed() ? ids.size() - 1 - i : i;
    EXPECT_EQ(storage[raw]->Population, ids[i]);
    // Comparing names against City(id) catches a slot that holds a record whose name does not
    // belong to that population.
    EXPECT_EQ(list[i].Name, City(ids[i]).Name);
  }
  return ids;
}

TEST(Nation_Manager, AppendReverseAndAppendListKeepLogicalOrder) {
  Nation_Manager list;
  for (int id = 1; id <= 3; ++id) list.Append(City(id));
  list.Reverse();
  // A city appended after Reverse goes to the logical end, not the storage end.
  list.Append(City(4));
  EXPECT_EQ(Ids(list), (std::vector<std::int64_t>{3, 2, 1, 4}));

  Nation_Manager other;
  other.Append(City(5));
  other.Append(City(6));
  other.Reverse();
  // Appending a reversed list adds its cities in its logical order, 6 then 5.
  list.Append(other);
  EXPECT_EQ(Ids(list), (std::vector<std::int64_t>{3, 2, 1, 4, 6, 5}));
  list.Append(list);
  EXPECT_EQ(Ids(list), (std::vector<std::int64_t>{3, 2, 1, 4, 6, 5, 3, 2, 1, 4, 6, 5}));
  list.Clear();
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(list.Reversed());
}

TEST(Nation_Manager, KeepIfVisitsStorageOrderAndReportsRemovals) {
  Nation_Manager list;
  for (int id = 1; id <= 6; ++id) list.Append(City(id));
  list.Reverse();
  std::vector<std::int64_t> visited;
  // Keep_If walks storage order, 1 to 6, although the list reads 6 to 1, and returns how many
  // cities it removed.
  const std::size_t removed = list.Keep_If([&](const Nation_Type& city) {
    visited.push_back(city.Population);
    return city.Population % 2 == 0;
  });
  EXPECT_EQ(visited, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(removed, 3U);
  EXPECT_EQ(Ids(list), (std::vector<std::int64_t>{6, 4, 2}));
  EXPECT_EQ(list.Keep_If([](const Nation_Type&) { return true; }), 0U);
}

TEST(Nation_Manager, EqualityComparesPositionsAndPopulationsInOrder) {
  Nation_Manager a;
  Nation_Manager b;
  for (int id = 1; id <= 3; ++id) a.Append(City(id));
  // b holds the same cities in the opposite order, so it equals a only once it is reversed.
  for (int id = 3; id >= 1; --id) b.Append(City(id));
  EXPECT_FALSE(a == b);
  b.Reverse();
  EXPECT_TRUE(a == b);
  // A city that differs only by name still compares equal, while a longer list does not.
  Nation_Type renamed = City(4);
  renamed.Name = To_Text<200>("elsewhere");
  a.Append(City(4));
  b.Append(renamed);
  EXPECT_TRUE(a == b);
  b.Append(City(5));
  EXPECT_FALSE(a == b);
}

// The list shares records between copies; whatever is done to a few lists
// that copy from one another, each must behave as its own vector of values.
TEST(Nation_Manager, BehavesAsAVectorOfValuesUnderRandomOperations) {
  constexpr int Lists = 4;
  // A fixed seed makes every run, and so every failing step, reproducible.
  std::mt19937 random(2024);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  std::vector<std::unique_ptr<Nation_Manager>> lists;
  std::vector<std::vector<std::int64_t>> models(Lists);
  for (int i = 0; i < Lists; ++i) lists.push_back(std::make_unique<Nation_Manager>());
  std::int64_t next_id = 1;
  for (int step = 0; step < 4000; ++step) {
    const int target = pick(Lists);
    Nation_Manager& list = *lists[target];
    std::vector<std::int64_t>& model = models[target];
    switch (pick(9)) {
      case 0:
      case 1: {
        const int count = 1 + pick(40);
        for (int k = 0; k < count; ++k) {
          list.Append(City(next_id));
          model.push_back(next_id++);
        }
        break;
      }
      case 2: {
        const int source = pick(Lists);
        // The source model is copied before either append, since source may equal target and
        // inserting a vector's own elements into itself is not allowed.
        const std::vector<std::int64_t> added = models[source];
        list.Append(*lists[source]);
        model.insert(model.end(), added.begin(), added.end());
        break;
      }
      case 3:
        list.Reverse();
        std::reverse(model.begin(), model.end());
        break;
      case 4: {
        const std::int64_t modulus = 2 + pick(5);
        const std::size_t removed =
            list.Keep_If([&](const Nation_Type& city) { return city.Population % modulus != 0; });
        const std::size_t before = model.size();
        std::erase_if(model, [&](std::int64_t id) { return id % modulus == 0; });
        EXPECT_EQ(removed, before - model.size());
        break;
      }
      case 5: {
        const int source = pick(Lists);
        *lists[target] = *lists[source];
        models[target] = models[source];
        break;
      }
      case 6: {
        // A copy replaces the old list, which dies with its references.
        const int source = pick(Lists);
        lists[target] = std::make_unique<Nation_Manager>(*lists[source]);
        models[target] = models[source];
        break;
      }
      case 7: {
        // Share builds the list over an existing block, and the model is read from that block
        // after the call.
        auto block = std::make_shared<Nation_Manager::Block>();
        const int count = pick(20);
        for (int k = 0; k < count; ++k) block->push_back(City(next_id++));
        list = Nation_Manager::Share(block);
        model.clear();
        for (const Nation_Type& city : *block) model.push_back(city.Population);
        break;
      }
      case 8:
        // Clearing only one time in eight lets the lists grow long.
        if (pick(8) == 0) {
          list.Clear();
          model.clear();
        }
        break;
    }
    // Every list is checked after each step, not just the target, so a change that spreads through
    // shared records shows at once.
    for (int i = 0; i < Lists; ++i) ASSERT_EQ(Ids(*lists[i]), models[i]) << "step " << step;
  }
}

}  // namespace
}  // namespace Kalvern
