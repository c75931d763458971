// The world's memory budget shared per address: refusals past an address's
// share and the world, the newcomers' reserve, the address an account
// counts against, and the counts kept as the game goes checked against a
// count of the whole registry after every operation of random games.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tests/database/world_builders.hpp"

namespace Kalvern::Database {
namespace {

using namespace Testing;

std::vector<Missile_Type> Missiles(std::size_t count, double charge = 1.0) {
  return std::vector<Missile_Type>(count, Missile(charge, At(1.0F, 1.0F), At(2.0F, 2.0F)));
}

// An address's share holds two WOPRs and ten missiles exactly.
constexpr std::uint64_t Share = 2 * Wopr_Bytes + 10 * Missile_Bytes;
constexpr std::uint64_t Budget = 8 * Share;

TEST(World_Budget, RefusalsPastTheAddressShareAndTheWorldChangeNothing) {
  Sgbd_Type sgbd(Budget);
  sgbd.Set_Shares(Share, 0);
  const Table table = Make_Table({At(5.0F, 5.0F)});
  const Nation_Manager cities = Cities(table, {0});
  const struct {
    const char* step;
    std::string owner;
    Share_Key address;
    int woprs_or_missile;  // >= 0: Add_Wopr with that many missiles; -1: Add_Missile
    bool answer;
  } steps[] = {
      {"a first WOPR", "alice", "10.0.0.1", 0, true},
      {"a second one, with missiles to the last byte of the share", "alice", "10.0.0.1", 10, true},
      {"one missile more", "alice", "10.0.0.1", -1, false},
      {"a WOPR more", "alice", "10.0.0.1", 0, false},
      {"another name from the same address shares its share", "mallory", "10.0.0.1", 0, false},
      {"another address has its own share", "bob", "10.0.0.2", 10, true},
      {"alice seen from another address still counts against the first", "alice", "10.0.0.3", -1,
       false},
      {"a WOPR more than a share alone", "carol", "10.0.0.4", 209, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    const Wopr_Manager before = sgbd.Snapshot();
    const std::uint64_t generation = sgbd.Generation();
    const bool answer =
        step.woprs_or_missile >= 0
            ? sgbd.Add_Wopr(Name(step.owner),
                            Wopr("x", At(1.0F, 1.0F), cities,
                                 Missiles(static_cast<std::size_t>(step.woprs_or_missile))),
                            step.address)
            : sgbd.Add_Missile(Name(step.owner), Missile(1.0, At(1.0F, 1.0F), At(3.0F, 3.0F)),
                               step.address);
    EXPECT_EQ(answer, step.answer);
    if (!answer) {
      EXPECT_EQ(Difference(before, sgbd.Snapshot()), "");
      // Nothing changed, so a saver has nothing to write.
      EXPECT_EQ(sgbd.Generation(), generation);
    } else {
      EXPECT_GT(sgbd.Generation(), generation);
    }
  }
  EXPECT_EQ(sgbd.Usage_From(Name("anyone"), "10.0.0.1").Bytes(), Share);
  const std::uint64_t generation = sgbd.Generation();
  sgbd.Launch_All(Name("nobody"));  // no such WOPR: nothing changes
  EXPECT_EQ(sgbd.Generation(), generation);
  // A missile its charge does not pay for costs nothing: answered true, and
  // its WOPR still moves to the end of the registry.
  EXPECT_TRUE(sgbd.Add_Missile(Name("alice"), Missile(5'000.0, At(1.0F, 1.0F), At(3.0F, 3.0F)),
                               "10.0.0.1"));
  EXPECT_GT(sgbd.Generation(), generation);
  // Once its WOPR stands last, such a missile changes nothing at all.
  EXPECT_TRUE(sgbd.Add_Missile(Name("bob"), Missile(5'000.0, At(1.0F, 1.0F), At(3.0F, 3.0F))));
  const Wopr_Manager bob_last = sgbd.Snapshot();
  ASSERT_EQ(Owners(bob_last).back(), "bob");
  const std::uint64_t unchanged = sgbd.Generation();
  EXPECT_TRUE(sgbd.Add_Missile(Name("bob"), Missile(5'000.0, At(1.0F, 1.0F), At(3.0F, 3.0F))));
  EXPECT_EQ(sgbd.Generation(), unchanged);
  EXPECT_EQ(Difference(bob_last, sgbd.Snapshot()), "");

  // Eight full addresses fill the world: a ninth gets nothing.
  Sgbd_Type full(Budget);
  full.Set_Shares(Share, 0);
  for (int address = 0; address < 8; ++address) {
    const Name_Text name = Name("player" + std::to_string(address));
    const Share_Key key = "10.0.1." + std::to_string(address);
    ASSERT_TRUE(full.Add_Wopr(name, Wopr("x", At(1.0F, 1.0F), cities, Missiles(10)), key));
    ASSERT_TRUE(full.Add_Wopr(name, Wopr("x", At(1.0F, 1.0F), cities), key));
  }
  EXPECT_EQ(full.Usage().Bytes(), Budget);
  EXPECT_EQ(full.Room(Name("ninth"), "10.0.1.9"), 0U);
  EXPECT_FALSE(full.Add_Wopr(Name("ninth"), Wopr("x", At(1.0F, 1.0F), cities), "10.0.1.9"));
  // A launch that fires missiles frees them.
  full.Launch_All(Name("player0"));
  EXPECT_EQ(full.Usage().Bytes(), Budget - 10 * Missile_Bytes);
  EXPECT_EQ(full.Room(Name("ninth"), "10.0.1.9"), 10 * Missile_Bytes);
}

// What a newcomer may take from the reserve: one WOPR and 1,000 missiles.
constexpr std::uint64_t Allotment = Wopr_Bytes + Newcomer_Missiles * Missile_Bytes;

// Seven addresses fill the pool to its last WOPR; many names from one of
// them take that address's part of the reserve and no more; a newcomer from
// another address still creates its WOPR and arms its 1,000 missiles.
TEST(World_Budget, ANewcomerDrawsOnTheReserveOnceThePoolIsFull) {
  // The reserve is an eighth and a share an eighth: each address may take
  // an eighth of the reserve, one allotment.
  constexpr std::uint64_t Limit = 64 * Allotment;
  Sgbd_Type sgbd(Limit);
  sgbd.Set_Shares(Limit / 8, Limit / 8);
  const Table table = Make_Table({At(5.0F, 5.0F)});
  const Nation_Manager cities = Cities(table, {0});
  for (int address = 1; address <= 7; ++address) {
    const Share_Key key = "10.0.2." + std::to_string(address);
    const Name_Text name = Name("filler" + std::to_string(address));
    const std::uint64_t room = sgbd.Room(name, key);
    ASSERT_GT(room, Allotment);
    const auto count = static_cast<std::size_t>((room - Wopr_Bytes) / Missile_Bytes);
    ASSERT_TRUE(sgbd.Add_Wopr(name, Wopr("x", At(1.0F, 1.0F), cities, Missiles(count)), key));
  }
  // Each filler's share is spent to its last missile; the pool's last bytes
  // (what the seven left below their shares) go to an eighth address, one
  // missile at a time, until it draws on the reserve.
  const Name_Text last = Name("filler8");
  ASSERT_TRUE(sgbd.Add_Wopr(last, Wopr("x", At(1.0F, 1.0F), cities), "10.0.2.8"));
  while (sgbd.Reserved_By(last).Missiles == 0) {
    ASSERT_TRUE(sgbd.Add_Missile(last, Missile(0.0, At(1.0F, 1.0F), At(2.0F, 2.0F)), "10.0.2.8"));
  }
  // Names from a filling address: the first takes the address's part of
  // the reserve, the next finds none left.
  const Share_Key attacker = "10.0.2.1";
  EXPECT_TRUE(
      sgbd.Add_Wopr(Name("sybil1"), Wopr("x", At(1.0F, 1.0F), cities, Missiles(1000)), attacker));
  EXPECT_EQ(sgbd.Reserved_By(Name("sybil1")), (World_Usage{1, 1000}));
  EXPECT_LT(sgbd.Room(Name("sybil2"), attacker), Wopr_Bytes);
  EXPECT_FALSE(sgbd.Add_Wopr(Name("sybil2"), Wopr("x", At(1.0F, 1.0F), cities), attacker));
  EXPECT_FALSE(
      sgbd.Add_Missile(Name("sybil1"), Missile(0.0, At(1.0F, 1.0F), At(2.0F, 2.0F)), attacker));

  const Share_Key newcomer_address = "10.0.2.9";
  const Name_Text newcomer = Name("newcomer");
  EXPECT_EQ(sgbd.Room(newcomer, newcomer_address), Allotment);
  ASSERT_TRUE(sgbd.Add_Wopr(newcomer, Wopr("x", At(1.0F, 1.0F), cities), newcomer_address));
  for (std::uint64_t i = 0; i < Newcomer_Missiles; ++i) {
    ASSERT_TRUE(
        sgbd.Add_Missile(newcomer, Missile(0.0, At(1.0F, 1.0F), At(2.0F, 2.0F)), newcomer_address))
        << i;
  }
  EXPECT_EQ(sgbd.Reserved_By(newcomer), (World_Usage{1, Newcomer_Missiles}));
  const std::uint64_t before = sgbd.Usage().Missiles;
  // Beyond its 1,000: the missile is refused, and so is a second WOPR.
  EXPECT_FALSE(
      sgbd.Add_Missile(newcomer, Missile(0.0, At(1.0F, 1.0F), At(2.0F, 2.0F)), newcomer_address));
  EXPECT_FALSE(sgbd.Add_Wopr(newcomer, Wopr("x", At(1.0F, 1.0F), cities), newcomer_address));
  EXPECT_EQ(sgbd.Usage().Missiles, before);
  // The account's counts survive a count of the whole registry.
  sgbd.Recount();
  EXPECT_EQ(sgbd.Reserved_By(newcomer), (World_Usage{1, Newcomer_Missiles}));
  EXPECT_EQ(sgbd.Room(Name("another"), "10.0.2.10"), Allotment);
}

// Players adding from several addresses, in a crowded corner of the map so
// that blasts destroy cities, missiles and WOPRs and launchers capture; some
// records stand out of range so that some launches fail half-way. After
// every operation the counts kept as the game goes equal a count of the
// whole registry: in all, and per address, each account counted against the
// first address it added from while it holds anything (captured missiles
// against the captor). A count of the whole registry, and a registry
// restored with its shares, give every account the same room.
TEST(World_Budget, CountsKeptAsTheGameGoesEqualACountOfTheRegistry) {
  const std::vector<std::string> players = {"ann", "ben", "cid", "dee", "eve"};
  const std::vector<Share_Key> addresses = {"10.0.3.1", "10.0.3.2", "10.0.3.3"};
  std::mt19937 random(11);
  std::uniform_real_distribution<float> place(0.0F, 3.0F);
  std::uniform_int_distribution<int> operation(0, 9);
  std::uniform_int_distribution<std::size_t> who(0, players.size() - 1);
  std::uniform_int_distribution<std::size_t> from(0, addresses.size() - 1);
  std::uniform_int_distribution<std::size_t> count(0, 6);
  const Table table = Make_Table({At(1.0F, 1.0F), At(2.0F, 2.0F), At(0.5F, 2.5F)});
  const Nation_Manager cities = Cities(table, {0, 1, 2});
  constexpr std::uint64_t Limit = 16 * (3 * Wopr_Bytes + 20 * Missile_Bytes);
  const auto room_of_all = [&](Sgbd_Type& sgbd) {
    std::map<std::pair<std::string, Share_Key>, std::uint64_t> rooms;
    for (const std::string& name : players) {
      for (const Share_Key& key : addresses) rooms[{name, key}] = sgbd.Room(Name(name), key);
    }
    return rooms;
  };
  for (int game = 0; game < 50; ++game) {
    Sgbd_Type sgbd(Limit);
    sgbd.Set_Shares(Limit / 4, Limit / 8);
    const Line_Capture quiet;
    std::map<std::string, Share_Key> payer;  // the oracle's: who pays for each account
    for (int step = 0; step < 60; ++step) {
      const std::string& player = players[who(random)];
      const Share_Key& key = addresses[from(random)];
      const auto position = [&] {
        return random() % 300 == 0 ? Out_Of_Range() : At(place(random), place(random));
      };
      const int kind = operation(random);
      bool added = false;
      if (kind < 3) {
        std::vector<Missile_Type> missiles;
        for (std::size_t i = count(random); i > 0; --i) {
          missiles.push_back(Missile(place(random) * 100.0, position(), position()));
        }
        added = sgbd.Add_Wopr(Name(player), Wopr("x", position(), cities, missiles), key);
      } else if (kind < 8) {
        added = sgbd.Add_Missile(Name(player),
                                 Missile(place(random) * 100.0, position(), position()), key);
      } else {
        try {
          sgbd.Launch_All(Name(player));
        } catch (const Kalvern_Error&) {
          // A record out of range failed the launch; the launcher is back.
        }
      }
      if (added) payer.try_emplace(player, key);
      // What the registry holds, per account and per address.
      const Wopr_Manager woprs = sgbd.Snapshot();
      std::map<std::string, World_Usage> accounts;
      World_Usage world;
      for (std::size_t i = 0; i < woprs.size(); ++i) {
        const World_Usage usage = Usage_Of(woprs[i]);
        for (World_Usage* total : {&accounts[std::string(Trimmed(woprs[i].Name))], &world}) {
          total->Woprs += usage.Woprs;
          total->Missiles += usage.Missiles;
        }
      }
      std::erase_if(payer, [&](const auto& entry) { return accounts.count(entry.first) == 0; });
      std::map<Share_Key, std::uint64_t> per_address;
      for (const auto& [name, usage] : accounts) per_address[payer.at(name)] += usage.Bytes();
      ASSERT_EQ(sgbd.Usage(), world) << "game " << game << " step " << step;
      for (const Share_Key& address : addresses) {
        ASSERT_EQ(sgbd.Usage_From(Name("nobody"), address).Bytes(), per_address[address])
            << address << ", game " << game << " step " << step;
      }
    }
    // Counting again from scratch, or restoring the registry with its
    // shares, finds the same.
    const auto rooms = room_of_all(sgbd);
    const World_Usage kept = sgbd.Usage();
    Share_Table shares;
    Wopr_Manager woprs = sgbd.Snapshot(nullptr, &shares);
    sgbd.Recount();
    EXPECT_EQ(sgbd.Usage(), kept);
    EXPECT_EQ(room_of_all(sgbd), rooms) << "game " << game;
    Sgbd_Type restored(Limit);
    restored.Set_Shares(Limit / 4, Limit / 8);
    restored.Restore(std::move(woprs), shares);
    EXPECT_EQ(room_of_all(restored), rooms) << "game " << game;
    Share_Table again;
    restored.Snapshot(nullptr, &again);
    const auto by_name = [](const Account_Share& a, const Account_Share& b) {
      return View(a.Name) < View(b.Name);
    };
    std::sort(again.begin(), again.end(), by_name);
    std::sort(shares.begin(), shares.end(), by_name);
    EXPECT_EQ(again, shares);
  }
}

}  // namespace
}  // namespace Kalvern::Database
