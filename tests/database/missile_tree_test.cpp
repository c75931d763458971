// The octree of the launch index against a plain list of its points, the
// blast test applied to each: what a blast tells, what it takes out, what
// stays marked for a launch, points that stand again or go, trees built
// apart joining as parts and folded in a slice at a time.
#include "database/launch/missile_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "database/launch/blast_threshold.hpp"
#include "database/launch/position_groups.hpp"
#include "tests/database/clustered_positions.hpp"
#include "tests/database/world_builders.hpp"

namespace Kalvern::Database {
namespace {

using namespace Testing;

// Clustered positions, prepared as the tree takes them.
class Sky : public Clustered_Positions {
 public:
  using Clustered_Positions::Clustered_Positions;
  Blast_Point Position() { return Prepare_Point(Clustered_Positions::Position()); }
};

// What the tree should hold: every point alive, where it is and whether it
// stands.
struct Point_Record {
  Blast_Point at;
  std::uint32_t head;
  bool standing;
};
using Oracle = std::map<std::uint32_t, Point_Record>;

std::size_t Standing(const Oracle& oracle) {
  return static_cast<std::size_t>(std::count_if(
      oracle.begin(), oracle.end(), [](const auto& point) { return point.second.standing; }));
}

// A tree built apart from the main one, with the same numbers, as the
// index prepares a long list: its points new, put in together in the
// tree's order.
void Build_Part(Missile_Tree& part, Sky& sky, int count, Oracle& oracle, std::uint32_t& next_head) {
  std::vector<Missile_Tree::Prepared> prepared;
  for (int i = 0; i < count; ++i) prepared.push_back(Missile_Tree::Prepare(sky.Position()));
  std::sort(prepared.begin(), prepared.end(),
            [](const auto& a, const auto& b) { return a.code < b.code; });
  std::vector<std::uint32_t> points;
  for (const Missile_Tree::Prepared& one : prepared) {
    points.push_back(part.New_Point(one.at));
    part.Set_Head(points.back(), next_head);
    oracle[points.back()] = {one.at, next_head++, true};
  }
  part.Put_Sorted(prepared, points);
}

TEST(Missile_Tree, BlastsTellAndTakeOutWhatTheBlastTestReaches) {
  std::size_t told_in_all = 0;
  std::size_t stayed_in_all = 0;
  std::size_t shared_in_all = 0;
  std::size_t most_nodes = 0;
  std::size_t most_roots = 0;
  for (std::uint32_t seed = 1; seed <= 10; ++seed) {
    Sky sky(seed);
    Missile_Tree::Numbers numbers;
    Missile_Tree tree(numbers);
    Oracle oracle;
    std::uint32_t next_head = 0;
    for (int step = 0; step < 80; ++step) {
      const int what = sky.Between(0, 9);
      if (what <= 2) {
        // One at a time: a position standing already is shared.
        for (int i = sky.Between(1, 400); i > 0; --i) {
          const Blast_Point at = sky.Position();
          const std::uint32_t point = tree.Insert(at);
          const auto known = oracle.find(point);
          if (known != oracle.end()) {
            ASSERT_TRUE(known->second.standing);
            ASSERT_EQ(Point_Key(known->second.at), Point_Key(at));
            ++shared_in_all;
            continue;
          }
          tree.Set_Head(point, next_head);
          oracle[point] = {at, next_head++, true};
        }
      } else if (what == 3) {
        Missile_Tree part(numbers);
        Build_Part(part, sky, sky.Between(0, 3000), oracle, next_head);
        tree.Adopt(part);
        EXPECT_EQ(part.Count().points, 0U);
        most_roots = std::max(most_roots, tree.Roots());
      } else if (what == 4) {
        tree.Fold_In(static_cast<std::size_t>(sky.Between(0, 2000)));
      } else if (what <= 7) {
        // A launch of a few blasts; in half of them some points stay where
        // they stand, as the index leaves those of WOPRs already destroyed.
        const bool marking = sky.Chance(0.5);
        Missile_Tree::Stay_Marks marks = tree.Begin_Staying();
        std::set<std::uint32_t> stays;  // answered false throughout the launch
        for (const auto& [point, record] : oracle) {
          if (record.standing && sky.Chance(0.2)) stays.insert(point);
        }
        std::set<std::uint32_t> marked;
        for (int b = sky.Between(1, 4); b > 0; --b) {
          const Blast_Threshold blast = sky.Blast();
          std::set<std::uint32_t> expected;
          for (const auto& [point, record] : oracle) {
            if (record.standing && !marked.contains(point) && blast.Reaches(record.at)) {
              expected.insert(point);
            }
          }
          std::set<std::uint32_t> told;
          tree.Blast(
              blast, marking ? &marks : nullptr, [](std::uint32_t) {},
              [&](std::uint32_t point, std::uint32_t head) {
                EXPECT_TRUE(told.insert(point).second);
                EXPECT_EQ(head, oracle.at(point).head);
                if (stays.contains(point)) return false;
                oracle.at(point).standing = false;
                return true;
              });
          ASSERT_EQ(told, expected) << "seed " << seed << " step " << step;
          for (const std::uint32_t point : told) {
            if (!stays.contains(point)) continue;
            ++stayed_in_all;
            if (marking) marked.insert(point);
          }
          told_in_all += told.size();
        }
      } else if (what == 8) {
        // Some taken out stand again; some go for good, standing or not.
        for (auto& [point, record] : oracle) {
          if (!record.standing && sky.Chance(0.3)) {
            tree.Stand_Again(point);
            record.standing = true;
          }
        }
        for (auto at = oracle.begin(); at != oracle.end();) {
          if (sky.Chance(0.2)) {
            tree.Free_Point(at->first);
            at = oracle.erase(at);
          } else {
            ++at;
          }
        }
      } else {
        // Heads change as the owner's records do.
        for (auto& [point, record] : oracle) {
          if (sky.Chance(0.1)) {
            record.head = next_head++;
            tree.Set_Head(point, record.head);
          }
        }
      }
      ASSERT_TRUE(tree.Consistent()) << "seed " << seed << " step " << step;
      ASSERT_EQ(tree.Count().points, Standing(oracle)) << "seed " << seed << " step " << step;
      for (const auto& [point, record] : oracle) {
        ASSERT_EQ(tree.Standing(point), record.standing);
        ASSERT_EQ(tree.Head(point), record.head);
      }
      most_nodes = std::max(most_nodes, tree.Count().nodes);
    }
    // Everything folded in, then freed: the tree is its root again.
    tree.Fold_In(std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(tree.Roots(), 1U);
    ASSERT_TRUE(tree.Consistent());
    EXPECT_EQ(tree.Count().points, Standing(oracle));
    for (const auto& [point, record] : oracle) tree.Free_Point(point);
    EXPECT_EQ(tree.Count().points, 0U);
    EXPECT_LE(tree.Count().nodes, 1U);
  }
  EXPECT_GT(told_in_all, 20'000U);
  EXPECT_GT(stayed_in_all, 1'000U);
  EXPECT_GT(shared_in_all, 100U);
  EXPECT_GT(most_nodes, 1'000U);  // leaves split deep
  EXPECT_GT(most_roots, 2U);      // parts stood side by side
}

// Parts folded in keep their points' numbers and heads, the smallest part
// first; a part emptied by blasts goes without being folded.
TEST(Missile_Tree, PartsFoldInSmallestFirstAndGoWhenEmptied) {
  Sky sky(77);
  Missile_Tree::Numbers numbers;
  Missile_Tree tree(numbers);
  Oracle oracle;
  std::uint32_t next_head = 0;
  for (const int size : {500, 40, 2000}) {
    Missile_Tree part(numbers);
    Build_Part(part, sky, size, oracle, next_head);
    tree.Adopt(part);
  }
  ASSERT_EQ(tree.Roots(), 4U);  // the main tree, empty, and three parts
  tree.Fold_In(30);
  EXPECT_EQ(tree.Roots(), 4U);
  tree.Fold_In(10);
  EXPECT_EQ(tree.Roots(), 3U);  // the part of 40 gone
  tree.Fold_In(500);
  EXPECT_EQ(tree.Roots(), 2U);  // then the part of 500
  ASSERT_TRUE(tree.Consistent());
  EXPECT_EQ(tree.Count().points, oracle.size());
  // A blast over the whole sphere takes every point out: the last part goes.
  std::size_t told = 0;
  tree.Blast(
      Blast_Threshold(Prepare_Point(At(0.0F, 0.0F)), std::numeric_limits<float>::quiet_NaN()),
      nullptr, [](std::uint32_t) {},
      [&](std::uint32_t point, std::uint32_t head) {
        EXPECT_EQ(head, oracle.at(point).head);
        ++told;
        return true;
      });
  EXPECT_EQ(told, oracle.size());
  EXPECT_EQ(tree.Roots(), 1U);
  EXPECT_EQ(tree.Count().points, 0U);
  ASSERT_TRUE(tree.Consistent());
}

}  // namespace
}  // namespace Kalvern::Database
