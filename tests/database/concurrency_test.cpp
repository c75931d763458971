// Several players at once: the one lock keeps the registry consistent.
#include <gtest/gtest.h>

#include <thread>

#include "tests/database/world_builders.hpp"

namespace Kalvern::Database {
namespace {

using namespace Testing;

TEST(Concurrency, PlayersAtOnceLeaveAConsistentRegistry) {
  const Table table = Make_Table({At(1.0F, 1.0F), At(1.0F, 4.0F), At(4.0F, 1.0F)});
  Sgbd_Type sgbd;
  constexpr int Players = 4;
  constexpr int Rounds = 60;
  Line_Capture capture(Line_Capture::Scope::All_Threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < Players; ++t) {
    threads.emplace_back([&, t] {
      const Name_Text name = Name("player " + std::to_string(t));
      sgbd.Add_Wopr(name,
                    Wopr("", At(7.0F, 7.0F + static_cast<float>(t)), Cities(table, {0, 1, 2})));
      for (int round = 0; round < Rounds; ++round) {
        // Charge 0.0 costs nothing; missiles stand far from every target.
        sgbd.Add_Missile(name, Missile(0.0, At(30.0F, 30.0F), At(1.0F, 1.0F)));
        Weapon_Manager enemies;
        sgbd.Get_Enemy(name, enemies);
        Wopr_Type mine;
        bool found = false;
        sgbd.Get_Wopr(name, mine, found);
        EXPECT_TRUE(found);
        if (round % 10 == 9) sgbd.Launch_All(name);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const Wopr_Manager woprs = sgbd.Snapshot();
  ASSERT_EQ(woprs.size(), static_cast<std::size_t>(Players));
  for (std::size_t i = 0; i < woprs.size(); ++i) {
    const Wopr_Type& wopr = woprs[i];
    // Six launches each, every missile fired and none captured.
    EXPECT_EQ(wopr.Charge, 900.0 + 6 * 900.0);
    EXPECT_TRUE(wopr.Missiles.empty());
    EXPECT_EQ(wopr.Destroyed_Woprs + wopr.Captured_Missiles + wopr.Destroyed_Missiles, 0);
    // The first launch removed the city at (1, 1); the rest only reversed.
    EXPECT_EQ(wopr.Nations.size(), 2U);
  }
}

}  // namespace
}  // namespace Kalvern::Database
