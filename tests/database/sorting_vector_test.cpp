// The never-true ordering, the heap sort it drives, and the closed form of
// the same rearrangement that Get_Enemy uses.
#include <gtest/gtest.h>

#include "tests/database/world_builders.hpp"

namespace Kalvern::Database {
namespace {

using namespace Testing;

// Missile k (1-based) is told apart by its charge k.
Weapon_Manager Numbered(std::size_t n) {
  Weapon_Manager missiles;
  for (std::size_t k = 1; k <= n; ++k) {
    missiles.Append(Missile(static_cast<double>(k), At(1.0F, 1.0F), At(1.0F, 1.0F)));
  }
  return missiles;
}

// Reads the charges back as integers, so the missiles' order can be compared with plain lists.
std::vector<int> Charges(const Weapon_Manager& missiles) {
  std::vector<int> result;
  for (const Missile_Type& missile : missiles) result.push_back(static_cast<int>(missile.Charge));
  return result;
}

// No missile orders before another, not even itself, so the sort's result depends on the length
// alone.
TEST(Sorting_Vector, NothingOrdersBeforeAnything) {
  const Missile_Type a = Missile(1.0, At(1.0F, 1.0F), At(1.0F, 1.0F));
  const Missile_Type b = Missile(2.0, At(2.0F, 2.0F), At(2.0F, 2.0F));
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_FALSE(a < a);
}

TEST(Sorting_Vector, SortRearrangesByLengthAlone) {
  // Row n lists, position by position, which numbered missile the sort leaves there; for n = 3,
  // missile 3 comes first.
  const std::vector<std::vector<int>> expected = {
      {},
      {1},
      {1, 2},
      {3, 1, 2},
      {3, 1, 2, 4},
      {3, 5, 1, 2, 4},
      {6, 5, 3, 1, 2, 4},
      {6, 5, 3, 7, 1, 2, 4},
      {6, 5, 3, 7, 1, 2, 4, 8},
  };
  for (std::size_t n = 0; n < expected.size(); ++n) {
    Weapon_Manager missiles = Numbered(n);
    Sorting_Vector::Sort(missiles);
    EXPECT_EQ(Charges(missiles), expected[n]) << "N = " << n;
  }
}

// Source_Of is 0-based and the charges are 1-based. For n = 3 and p = 0, Source_Of gives 2, and
// charge 3 stands there.
TEST(Sorting_Vector, ClosedFormMatchesTheHeapSort) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  // Lengths just below, at and above powers of two, where the heap gains a level.
  for (std::size_t n : {511U, 512U, 513U, 1023U, 1024U, 1025U, 4097U}) lengths.push_back(n);
  for (const std::size_t n : lengths) {
    Weapon_Manager missiles = Numbered(n);
    Sorting_Vector::Sort(missiles);
    for (std::size_t p = 0; p < n; ++p) {
      ASSERT_EQ(Sorting_Vector::Source_Of(n, p) + 1, static_cast<std::size_t>(missiles[p].Charge))
          << "N = " << n << ", position " << p;
    }
  }
}

TEST(Sorting_Vector, SourcesInTurnMatchTheClosedForm) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  // Lengths too long to heap-sort in a test are checked only against the closed form.
  for (std::size_t n : {511U, 512U, 513U, 4097U, 40'000U, 40'017U, 65'536U, 1'000'001U}) {
    lengths.push_back(n);
  }
  for (const std::size_t n : lengths) {
    // From the start, and from late positions that reach the last ones,
    // where the closed form changes branch.
    for (const std::size_t first : {std::size_t{0}, n / 2, n - std::min<std::size_t>(n, 40)}) {
      // Built at position first, each Next gives the source for the following position.
      Sorting_Vector::Sources sources(n, first);
      // At most 50,000 positions per start keeps the million-long case quick.
      const std::size_t last = std::min(n, first + 50'000);
      for (std::size_t p = first; p < last; ++p) {
        ASSERT_EQ(sources.Next(), Sorting_Vector::Source_Of(n, p))
            << "N = " << n << ", position " << p << ", from " << first;
      }
    }
  }
}

}  // namespace
}  // namespace Kalvern::Database
