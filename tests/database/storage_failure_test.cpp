// Exhausted storage during a launch: whichever allocation fails, the launcher
// goes back into the registry with its own missiles, and no missile captured
// from a destroyed WOPR vanishes. Runs as its own program because it replaces
// the global allocator to make the n-th allocation fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/database/world_builders.hpp"

namespace {

// Allocations left before one fails; negative: none fails.
std::atomic<long> allocations_left{-1};
// Whether every allocation fails once one has (storage gone for good).
std::atomic<bool> stays_exhausted{false};

void* Allocate(std::size_t size) {
  const long left = allocations_left.load();
  if (left == 0) {
    if (!stays_exhausted.load()) allocations_left.store(-1);
    throw std::bad_alloc();
  }
  if (left > 0) allocations_left.store(left - 1);
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace Kalvern::Database {
namespace {

using namespace Testing;

using Counts = std::vector<std::int64_t>;

class Storage_Failure : public ::testing::TestWithParam<Launch_Method> {
 protected:
  const Gps_Coordonates_Type Here = At(10.0F, 10.0F);
  const Gps_Coordonates_Type Far1 = At(10.0F, 13.0F);
  const Gps_Coordonates_Type Far2 = At(10.0F, 16.0F);
  const Gps_Coordonates_Type Far3 = At(13.0F, 10.0F);
  const Table table = Make_Table({Here, Far1, Far3});
  // The first missile destroys V and the city at Here, the second the city at Far1.
  const Missile_Type m1 = Missile(100.0, Far1, Here);
  const Missile_Type m2 = Missile(100.0, Far1, Far1);
  const Missile_Type v1 = Missile(7.0, Far3, Far3);  // outside both blasts: captured
  const Missile_Type b1 = Missile(9.0, Far2, Far2);

  Wopr_Manager World() const {
    Wopr_Manager woprs;
    woprs.Append(Wopr("V", Here, Cities(table, {2}), {v1}));
    woprs.Append(Wopr("A", Far2, Cities(table, {0, 1, 2}), {m1, m2}));
    woprs.Append(Wopr("B", Far3, Cities(table, {0, 1, 2}), {b1}));
    return woprs;
  }

  // Launches with the allocation numbered `fail_at` failing; true when the
  // launch failed.
  bool Launch_Failing(Wopr_Manager& woprs, long fail_at, bool for_good,
                      Missile_Index* index = nullptr, City_Index* cities = nullptr) const {
    Line_Capture capture;
    bool failed = false;
    stays_exhausted.store(for_good);
    allocations_left.store(fail_at);
    try {
      Launch(woprs, Name("A"), GetParam(), index, cities);
    } catch (...) {
      failed = true;
    }
    allocations_left.store(-1);
    return failed;
  }
};

TEST_P(Storage_Failure, NeitherTheLauncherNorItsCapturesAreLost) {
  const Wopr_Manager world = World();
  Wopr_Manager expected = world;
  ASSERT_FALSE(Launch_Failing(expected, -1, false));
  ASSERT_EQ(Owners(expected), (std::vector<std::string>{"B", "A"}));

  for (const bool for_good : {false, true}) {
    int failures = 0;
    for (long fail_at = 0;; ++fail_at) {
      ASSERT_LT(fail_at, 10'000) << "the launch never completed";
      Wopr_Manager woprs = world;
      const bool failed = Launch_Failing(woprs, fail_at, for_good);
      const std::string where =
          "allocation " + std::to_string(fail_at) + (for_good ? " and after" : " alone");
      if (!failed) {
        EXPECT_EQ(Difference(woprs, expected), "") << where;
        break;
      }
      ++failures;
      const std::vector<std::string> owners = Owners(woprs);
      ASSERT_FALSE(owners.empty()) << where;
      ASSERT_EQ(owners.back(), "A") << where;
      ASSERT_EQ(std::count(owners.begin(), owners.end(), "A"), 1) << where;
      const Wopr_Type& a = woprs[woprs.size() - 1];
      if (a.Charge == 1800.0) {
        // Only the closing line failed: the launch itself was complete.
        EXPECT_EQ(Difference(woprs, expected), "") << where;
        continue;
      }
      EXPECT_EQ(a.Charge, 900.0) << where;
      ASSERT_TRUE(std::find(owners.begin(), owners.end(), "B") != owners.end()) << where;
      const Wopr_Type& b = woprs[woprs.size() - 2];
      ASSERT_EQ(b.Missiles.size(), 1U) << where;
      EXPECT_TRUE(b.Missiles[0] == b1) << where;
      const bool v_stands = owners.front() == "V";
      std::vector<Missile_Type> held = {m1, m2};
      if (v_stands) {
        ASSERT_EQ(woprs[0].Missiles.size(), 1U) << where;
        EXPECT_TRUE(woprs[0].Missiles[0] == v1) << where;
      } else {
        held.push_back(v1);
        EXPECT_EQ(a.Captured_Missiles, 1) << where;
      }
      ASSERT_EQ(a.Missiles.size(), held.size()) << where;
      for (std::size_t i = 0; i < held.size(); ++i) {
        EXPECT_TRUE(a.Missiles[i] == held[i]) << where << ", missile " << i;
      }
      // Cities no blast covers are never lost; the first blast's may be gone.
      std::vector<std::int64_t> cities = Populations(a.Nations);
      std::sort(cities.begin(), cities.end());
      EXPECT_TRUE(cities == Counts({3}) || cities == Counts({2, 3}) || cities == Counts({1, 2, 3}))
          << where;
    }
    EXPECT_GT(failures, 5) << (for_good ? "for good" : "alone");
  }
}

// Indexes kept from one launch to the next stay true to the registry
// whatever allocation fails: the next launch, with them, does what the
// literal one does on the registry as the failure left it.
TEST_P(Storage_Failure, KeptIndexesStayTrueToTheRegistry) {
  int failures = 0;
  for (long fail_at = 0;; ++fail_at) {
    ASSERT_LT(fail_at, 10'000) << "the launch never completed";
    Wopr_Manager woprs = World();
    Missile_Index index;
    City_Index cities;
    index.Sync(woprs);
    for (std::size_t i = 0; i < woprs.size(); ++i) cities.Enter(woprs[i].Nations);
    const bool failed = Launch_Failing(woprs, fail_at, false, &index, &cities);
    const std::string where = "allocation " + std::to_string(fail_at);
    Wopr_Manager literal = woprs;
    for (std::size_t i = 0; i < literal.size(); ++i) cities.Bring_Up_To_Date(literal[i].Nations);
    std::vector<std::string> expected;
    std::vector<std::string> actual;
    {
      Line_Capture capture;
      EXPECT_NO_THROW(Launch(literal, Name("B"), Launch_Method::Literal)) << where;
      expected = capture.Lines();
    }
    {
      Line_Capture capture;
      EXPECT_NO_THROW(Launch(woprs, Name("B"), Launch_Method::Fast, &index, &cities)) << where;
      actual = capture.Lines();
    }
    EXPECT_EQ(actual, expected) << where;
    for (std::size_t i = 0; i < woprs.size(); ++i) cities.Bring_Up_To_Date(woprs[i].Nations);
    EXPECT_EQ(Difference(woprs, literal), "") << where;
    if (!failed) break;
    ++failures;
  }
  EXPECT_GT(failures, 5);
}

INSTANTIATE_TEST_SUITE_P(Both, Storage_Failure,
                         ::testing::Values(Launch_Method::Literal, Launch_Method::Fast),
                         [](const auto& info) {
                           return info.param == Launch_Method::Literal ? "Literal" : "Fast";
                         });

}  // namespace
}  // namespace Kalvern::Database
