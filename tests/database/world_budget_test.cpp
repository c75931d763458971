// The world's memory budget: refusals past the world's limit and an account's
// eighth, and the incremental counts checked against a count of the whole
// registry after every operation of random games.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "world.hpp"

namespace Kalvern::Database {
namespace {

using namespace Testing;

// What the registry holds, counted from a copy of it: per owner and in all.
struct Counted {
  World_Usage World;
  std::map<std::string, World_Usage> Accounts;
};

Counted Count(Sgbd_Type& sgbd) {
  Counted counted;
  const Wopr_Manager woprs = sgbd.Snapshot();
  for (std::size_t i = 0; i < woprs.size(); ++i) {
    World_Usage& account = counted.Accounts[std::string(Trimmed(woprs[i].Name))];
    for (World_Usage* usage : {&account, &counted.World}) {
      usage->Woprs += 1;
      usage->Missiles += woprs[i].Missiles.size() + woprs[i].Extra_Missiles.size();
    }
  }
  return counted;
}

std::uint64_t Expected_Room(const Counted& counted, const std::string& name, std::uint64_t limit) {
  const auto found = counted.Accounts.find(name);
  const std::uint64_t account = found == counted.Accounts.end() ? 0 : found->second.Bytes();
  const std::uint64_t world = counted.World.Bytes();
  const std::uint64_t account_left =
      account < limit / Account_Share ? limit / Account_Share - account : 0;
  return std::min(world < limit ? limit - world : 0, account_left);
}

std::vector<Missile_Type> Missiles(std::size_t count) {
  return std::vector<Missile_Type>(count, Missile(1.0, At(1.0F, 1.0F), At(2.0F, 2.0F)));
}

// An account's share holds two WOPRs and ten missiles exactly.
constexpr std::uint64_t Share = 2 * Wopr_Bytes + 10 * Missile_Bytes;
constexpr std::uint64_t Budget = Account_Share * Share;

TEST(World_Budget, RefusalsPastTheAccountShareAndTheWorldChangeNothing) {
  Sgbd_Type sgbd(Budget);
  const Table table = Make_Table({At(5.0F, 5.0F)});
  const Nation_Manager cities = Cities(table, {0});
  const struct {
    const char* step;
    std::string owner;
    int woprs_or_missile;  // >= 0: Add_Wopr with that many missiles; -1: Add_Missile
    bool answer;
  } steps[] = {
      {"a first WOPR", "alice", 0, true},
      {"a second one, with missiles to the last byte of the share", "alice", 10, true},
      {"one missile more", "alice", -1, false},
      {"a WOPR more", "alice", 0, false},
      {"another account has its own share", "bob", 10, true},
      {"its WOPR more than the share alone", "carol", 209, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    const Wopr_Manager before = sgbd.Snapshot();
    const std::uint64_t generation = sgbd.Generation();
    const bool answer =
        step.woprs_or_missile >= 0
            ? sgbd.Add_Wopr(Name(step.owner),
                            Wopr("x", At(1.0F, 1.0F), cities,
                                 Missiles(static_cast<std::size_t>(step.woprs_or_missile))))
            : sgbd.Add_Missile(Name(step.owner), Missile(1.0, At(1.0F, 1.0F), At(3.0F, 3.0F)));
    EXPECT_EQ(answer, step.answer);
    if (!answer) {
      EXPECT_EQ(Difference(before, sgbd.Snapshot()), "");
      // Nothing changed, so a saver has nothing to write.
      EXPECT_EQ(sgbd.Generation(), generation);
    } else {
      EXPECT_GT(sgbd.Generation(), generation);
    }
  }
  const std::uint64_t generation = sgbd.Generation();
  sgbd.Launch_All(Name("nobody"));  // no such WOPR: nothing changes
  EXPECT_EQ(sgbd.Generation(), generation);
  // A missile its charge does not pay for costs nothing: answered true, and
  // its WOPR still moves to the end of the registry.
  EXPECT_TRUE(sgbd.Add_Missile(Name("alice"), Missile(5'000.0, At(1.0F, 1.0F), At(3.0F, 3.0F))));
  EXPECT_GT(sgbd.Generation(), generation);
  // Once its WOPR stands last, such a missile changes nothing at all.
  EXPECT_TRUE(sgbd.Add_Missile(Name("bob"), Missile(5'000.0, At(1.0F, 1.0F), At(3.0F, 3.0F))));
  const Wopr_Manager bob_last = sgbd.Snapshot();
  ASSERT_EQ(Owners(bob_last).back(), "bob");
  const std::uint64_t unchanged = sgbd.Generation();
  EXPECT_TRUE(sgbd.Add_Missile(Name("bob"), Missile(5'000.0, At(1.0F, 1.0F), At(3.0F, 3.0F))));
  EXPECT_EQ(sgbd.Generation(), unchanged);
  EXPECT_EQ(Difference(bob_last, sgbd.Snapshot()), "");

  // Eight full accounts fill the world: a ninth gets nothing.
  Sgbd_Type full(Budget);
  for (int account = 0; account < 8; ++account) {
    const Name_Text name = Name("player" + std::to_string(account));
    ASSERT_TRUE(full.Add_Wopr(name, Wopr("x", At(1.0F, 1.0F), cities, Missiles(10))));
    ASSERT_TRUE(full.Add_Wopr(name, Wopr("x", At(1.0F, 1.0F), cities)));
  }
  EXPECT_EQ(full.Usage().Bytes(), Budget);
  EXPECT_EQ(full.Room(Name("ninth")), 0U);
  EXPECT_FALSE(full.Add_Wopr(Name("ninth"), Wopr("x", At(1.0F, 1.0F), cities)));
  // A launch that fires missiles frees them.
  full.Launch_All(Name("player0"));
  EXPECT_EQ(full.Usage().Bytes(), Budget - 10 * Missile_Bytes);
  EXPECT_EQ(full.Room(Name("ninth")), 10 * Missile_Bytes);
}

// Random games in a crowded corner of the map, so that blasts destroy cities,
// missiles and WOPRs and launchers capture; some records stand out of range so
// that some launches fail half-way. After every operation the counts kept as
// the game goes equal a count of the whole registry.
TEST(World_Budget, CountsKeptAsTheGameGoesEqualACountOfTheRegistry) {
  const std::vector<std::string> players = {"ann", "ben", "cid", "dee", "eve"};
  std::mt19937 random(11);
  std::uniform_real_distribution<float> place(0.0F, 3.0F);
  std::uniform_int_distribution<int> operation(0, 9);
  std::uniform_int_distribution<std::size_t> who(0, players.size() - 1);
  std::uniform_int_distribution<std::size_t> count(0, 6);
  const Table table = Make_Table({At(1.0F, 1.0F), At(2.0F, 2.0F), At(0.5F, 2.5F)});
  const Nation_Manager cities = Cities(table, {0, 1, 2});
  constexpr std::uint64_t Limit = Account_Share * (3 * Wopr_Bytes + 20 * Missile_Bytes);
  for (int game = 0; game < 50; ++game) {
    Sgbd_Type sgbd(Limit);
    const Line_Capture quiet;
    for (int step = 0; step < 60; ++step) {
      const std::string& player = players[who(random)];
      const auto position = [&] {
        return random() % 300 == 0 ? Out_Of_Range() : At(place(random), place(random));
      };
      const int kind = operation(random);
      if (kind < 3) {
        std::vector<Missile_Type> missiles;
        for (std::size_t i = count(random); i > 0; --i) {
          missiles.push_back(Missile(place(random) * 100.0, position(), position()));
        }
        sgbd.Add_Wopr(Name(player), Wopr("x", position(), cities, missiles));
      } else if (kind < 8) {
        sgbd.Add_Missile(Name(player), Missile(place(random) * 100.0, position(), position()));
      } else {
        try {
          sgbd.Launch_All(Name(player));
        } catch (const Kalvern_Error&) {
          // A record out of range failed the launch; the launcher is back.
        }
      }
      const Counted counted = Count(sgbd);
      ASSERT_EQ(sgbd.Usage().Woprs, counted.World.Woprs) << "game " << game << " step " << step;
      ASSERT_EQ(sgbd.Usage().Missiles, counted.World.Missiles)
          << "game " << game << " step " << step;
      for (const std::string& name : players) {
        ASSERT_EQ(sgbd.Room(Name(name)), Expected_Room(counted, name, Limit))
            << name << ", game " << game << " step " << step;
      }
    }
    // Counting again from scratch finds the same.
    const World_Usage kept = sgbd.Usage();
    sgbd.Recount();
    EXPECT_EQ(sgbd.Usage().Bytes(), kept.Bytes());
  }
}

}  // namespace
}  // namespace Kalvern::Database
