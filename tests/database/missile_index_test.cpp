// The launch index against the blast test applied to every missile: what a
// blast reaches, what it takes out, and a tree that grows and shrinks with
// what stands; long lists joining as trees of their own (parts), prepared
// while the index changes, and folded in a slice at a time.
#include "database/launch/missile_index.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "database/launch/blast_threshold.hpp"
#include "database/launch/position_groups.hpp"
#include "tests/database/clustered_positions.hpp"
#include "tests/database/world_builders.hpp"

namespace Kalvern::Database {
namespace {

using namespace Testing;

TEST(Missile_Index, BlastsTakeOutWhatTheBlastTestReachesAndTheTreeFollowsWhatStands) {
  std::size_t reached_in_all = 0;
  std::size_t stayed_in_all = 0;
  std::size_t most_nodes = 0;
  std::size_t most_roots = 0;
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    Clustered_Positions maker(seed);
    std::mt19937 stay_random(seed);  // apart, so that the worlds stay as they were
    // Odd seeds: lists of 100 missiles and more come as parts; even: none.
    Missile_Index index(seed % 2 == 1 ? 100 : std::numeric_limits<std::size_t>::max());
    // Prepared before other changes, joined after them, as beside the lock.
    std::vector<std::pair<std::unique_ptr<Wopr_Type>, Missile_Index::Batch>> prepared;
    std::vector<std::unique_ptr<Wopr_Type>> woprs;
    // Per WOPR, the places of its missiles whose points still stand.
    std::map<const Wopr_Type*, std::set<std::uint32_t>> standing;
    for (int step = 0; step < 60; ++step) {
      const int what = maker.Between(0, 9);
      if (what <= 3) {
        auto wopr = std::make_unique<Wopr_Type>();
        for (int m = maker.Between(0, 3000); m > 0; --m) {
          wopr->Missiles.Append(Missile(1.0, maker.Position(), At(0.0F, 0.0F)));
        }
        if (maker.Chance(0.5)) {
          Missile_Index::Batch batch = index.Prepare(wopr->Missiles);
          prepared.emplace_back(std::move(wopr), std::move(batch));
          // Joins now, or after the next steps.
          if (maker.Chance(0.5)) continue;
          for (auto& [joining, its_batch] : prepared) {
            index.Update(*joining, std::move(its_batch));
            for (std::uint32_t j = 0; j < joining->Missiles.size(); ++j) {
              standing[joining.get()].insert(j);
            }
            woprs.push_back(std::move(joining));
          }
          prepared.clear();
        } else {
          index.Update(*wopr);
          for (std::uint32_t j = 0; j < wopr->Missiles.size(); ++j) standing[wopr.get()].insert(j);
          woprs.push_back(std::move(wopr));
        }
        most_roots = std::max(most_roots, index.Roots());
        if (maker.Chance(0.5)) index.Fold_In_Parts(static_cast<std::size_t>(maker.Between(0, 600)));
      } else if (what <= 5 && !woprs.empty()) {
        // Armed one by one.
        Wopr_Type& wopr = *woprs[static_cast<std::size_t>(maker.Between(0, int(woprs.size()) - 1))];
        for (int m = maker.Between(1, 200); m > 0; --m) {
          wopr.Missiles.Append(Missile(1.0, maker.Position(), At(0.0F, 0.0F)));
          index.Update(wopr);
          standing[&wopr].insert(static_cast<std::uint32_t>(wopr.Missiles.size() - 1));
        }
      } else if (what <= 8) {
        const Blast_Threshold blast = maker.Blast();
        // Half the blasts as a launch makes them once it destroyed some of
        // the WOPRs: the missiles of those stay where they stand, unless a
        // missile that goes stands at the same point.
        std::set<const Wopr_Type*> staying;
        if (stay_random() % 2 == 0) {
          for (const auto& wopr : woprs) {
            if (stay_random() % 3 == 0) staying.insert(wopr.get());
          }
        }
        std::set<std::pair<const Wopr_Type*, std::uint32_t>> expected;
        std::set<std::pair<const Wopr_Type*, std::uint32_t>> may_stay;
        for (const auto& wopr : woprs) {
          for (const std::uint32_t j : standing[wopr.get()]) {
            if (!blast.Reaches(Prepare_Point(wopr->Missiles[j].Position))) continue;
            (staying.contains(wopr.get()) ? may_stay : expected).insert({wopr.get(), j});
          }
        }
        std::map<std::uint32_t, const Wopr_Type*> of_entry;
        for (const auto& wopr : woprs) of_entry[index.Entry_Of(*wopr)] = wopr.get();
        std::set<std::pair<const Wopr_Type*, std::uint32_t>> actual;
        std::set<std::pair<const Wopr_Type*, std::uint32_t>> actual_staying;
        std::set<std::uint32_t> points_left;  // of the missiles that went
        std::map<std::pair<const Wopr_Type*, std::uint32_t>, std::uint32_t> point_of_staying;
        index.Blast(
            blast, [&](std::uint32_t entry) { return staying.contains(of_entry.at(entry)); },
            [&](std::uint32_t entry, std::uint32_t place, Missile_Index::Point_Handle point) {
              const std::pair<const Wopr_Type*, std::uint32_t> missile{of_entry.at(entry), place};
              if (staying.contains(missile.first)) {
                EXPECT_TRUE(actual_staying.insert(missile).second);
                point_of_staying[missile] = point.point;
              } else {
                EXPECT_TRUE(actual.insert(missile).second);
                points_left.insert(point.point);
              }
            });
        // Every missile that goes is told, a staying one only beside one that
        // goes from the same point: whatever stands at a point taken out goes
        // with it.
        ASSERT_EQ(actual, expected) << "seed " << seed << " step " << step;
        for (const auto& [missile, point] : point_of_staying) {
          EXPECT_TRUE(may_stay.contains(missile)) << "seed " << seed << " step " << step;
          EXPECT_TRUE(points_left.contains(point)) << "seed " << seed << " step " << step;
        }
        actual.insert(actual_staying.begin(), actual_staying.end());
        for (const auto& [wopr, place] : actual) standing[wopr].erase(place);
        reached_in_all += actual.size();
        stayed_in_all += may_stay.size() - actual_staying.size();
      } else if (!woprs.empty()) {
        const auto gone = static_cast<std::size_t>(maker.Between(0, int(woprs.size()) - 1));
        index.Forget(*woprs[gone]);
        standing.erase(woprs[gone].get());
        woprs.erase(woprs.begin() + static_cast<std::ptrdiff_t>(gone));
      }
      ASSERT_TRUE(index.Consistent()) << "seed " << seed << " step " << step;
      most_nodes = std::max(most_nodes, index.Count().nodes);
      std::size_t points = 0;
      for (const auto& [wopr, places] : standing) points += places.size();
      ASSERT_LE(index.Count().points, points);
    }
    for (const auto& wopr : woprs) index.Forget(*wopr);
    prepared.clear();  // never joined: gives its numbers back
    // Nothing stands: the tree is its root again, every record freed, the
    // parts gone.
    EXPECT_EQ(index.Roots(), 1U);
    EXPECT_EQ(index.Count().points, 0U);
    EXPECT_EQ(index.Count().occupants, 0U);
    EXPECT_LE(index.Count().nodes, 1U);
  }
  EXPECT_GT(reached_in_all, 20'000U);
  EXPECT_GT(stayed_in_all, 1'000U);
  EXPECT_GT(most_nodes, 1'000U);  // leaves split deep
  EXPECT_GT(most_roots, 2U);      // parts stood side by side
}

}  // namespace
}  // namespace Kalvern::Database
