// The load client's check of a fetched city list: the walk along the table
// gives the verdict the index of names gives, on the lists the game makes
// (the table, parts of it, in its order or reversed) and on lists it never
// makes (shuffled, a city unknown or moved, longer than the table), with
// cities that share a name, or a name and a position.
#include "tools/load/answer_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace Kalvern::Load {
namespace {

Nation_Type City(const char* name, float longitude, std::int64_t population) {
  Nation_Type city;
  city.Name = To_Text<200>(name);
  city.Position = To_Gps(longitude, 45.0F);
  city.Population = population;
  return city;
}

TEST(City_Table, WalkAlongTheTableGivesTheIndexsVerdict) {
  // Twins (same name, position and population) and namesakes elsewhere.
  const auto table = std::make_shared<const Nation_Manager::Block>(Nation_Manager::Block{
      City("Alba", 1.0F, 500'000), City("Bree", 2.0F, 400'000), City("Alba", 1.0F, 500'000),
      City("Cair", 3.0F, 300'000), City("Alba", 4.0F, 500'000), City("Dale", 5.0F, 200'000),
      City("Bree", 2.0F, 400'000), City("Esgar", 6.0F, 100'000)});
  const City_Table cities(table);
  std::mt19937 random(3);
  int allowed = 0;
  int refused = 0;
  for (int round = 0; round < 3'000; ++round) {
    std::vector<Nation_Type> list;
    const int shape = round % 6;
    for (const Nation_Type& city : *table) {
      if (shape == 0 || random() % 3 != 0) list.push_back(city);
    }
    if (shape == 2 || shape == 3) std::reverse(list.begin(), list.end());
    if (shape == 3 && list.size() > 1) std::swap(list[0], list[random() % list.size()]);
    if (shape == 4) std::shuffle(list.begin(), list.end(), random);
    if (shape == 5 && !list.empty()) {
      Nation_Type& changed = list[random() % list.size()];
      switch (random() % 4) {
        case 0:
          changed.Population += 1;
          break;
        case 1:
          changed.Position = To_Gps(7.0F, 45.0F);
          break;
        case 2:
          changed.Name = To_Text<200>("Fornost");
          break;
        default:
          list.push_back(list.front());
          break;  // once more than it stands
      }
    }
    Nation_Manager nations;
    for (const Nation_Type& city : list) nations.Append(city);
    if (round % 7 == 0) {  // reversed as a blast reverses a list, not copied in reverse
      nations.Reverse();
    }
    const std::string verdict = cities.Check(nations);
    ASSERT_EQ(verdict, cities.Check_By_Index(nations)) << "round " << round;
    (verdict.empty() ? allowed : refused) += 1;
  }
  // Both verdicts came up often.
  EXPECT_GT(allowed, 500);
  EXPECT_GT(refused, 500);

  Nation_Manager longer = Nation_Manager::Share(table);
  longer.Append(table->front());
  EXPECT_FALSE(cities.Check(longer).empty());
}

}  // namespace
}  // namespace Kalvern::Load
