// Arming WOPRs and gathering enemy missiles.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "tests/database/world_builders.hpp"

namespace Kalvern::Database {
namespace {

using namespace Testing;

constexpr double Max = std::numeric_limits<double>::max();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Charges count up from first_charge, so a gathered missile's charge tells which WOPR and which
// place it came from.
Wopr_Type Armed(std::string_view owner, std::size_t count, double first_charge = 1.0) {
  Wopr_Type wopr = Wopr(owner, At(1.0F, 1.0F), {});
  for (std::size_t k = 0; k < count; ++k) {
    wopr.Missiles.Append(
        Missile(first_charge + static_cast<double>(k), At(1.0F, 1.0F), At(2.0F, 2.0F)));
  }
  return wopr;
}

TEST(Add_Missile, ChargeArithmetic) {
  struct Case {
    double wopr_charge;
    double missile_charge;
    bool armed;
    double charge_after;
  };
  // Arming needs the missile's charge strictly below the WOPR's and subtracts it: 900 - 899.5
  // leaves 0.5, while 900 against 900, 0 against 0 and an infinite charge are refused; a charge of
  // -100 raises 900 to 1000.
  const std::vector<Case> cases = {
      {900.0, 899.5, true, 0.5},     {900.0, 900.0, false, 900.0}, {900.0, 0.0, true, 900.0},
      {900.0, -100.0, true, 1000.0}, {0.0, 0.0, false, 0.0},       {0.5, 0.25, true, 0.25},
      {900.0, Inf, false, 900.0},
  };
  for (const Case& c : cases) {
    Sgbd_Type sgbd;
    sgbd.Add_Wopr(Name("A"), Wopr("A", At(1.0F, 1.0F), {}, {}, c.wopr_charge));
    sgbd.Add_Wopr(Name("B"), Wopr("B", At(1.0F, 1.0F), {}));
    // The result is true even when the charge refuses the missile, so it reports only that the
    // owner was found.
    EXPECT_TRUE(
        sgbd.Add_Missile(Name("A"), Missile(c.missile_charge, At(3.0F, 3.0F), At(4.0F, 4.0F))));
    const Wopr_Manager after = sgbd.Snapshot();
    // Refused or not, the WOPR moves to the end.
    EXPECT_EQ(Owners(after), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(after[1].Charge, c.charge_after) << c.missile_charge;
    ASSERT_EQ(after[1].Missiles.size(), c.armed ? 1U : 0U) << c.missile_charge;
    if (c.armed) {
      EXPECT_EQ(after[1].Missiles[0].Charge, c.missile_charge);
    }
  }
}

TEST(Add_Missile, RegistryOrderAndTurns) {
  Sgbd_Type sgbd;
  // With no WOPRs registered, nothing is armed and the result is false.
  EXPECT_FALSE(sgbd.Add_Missile(Name("A"), Missile(1.0, At(1.0F, 1.0F), At(1.0F, 1.0F))));
  for (const char* owner : {"A", "B", "C"}) sgbd.Add_Wopr(Name(owner), Wopr(owner, At(1, 1), {}));
  EXPECT_TRUE(sgbd.Add_Missile(Name("A"), Missile(1.0, At(1.0F, 1.0F), At(1.0F, 1.0F))));
  EXPECT_EQ(Owners(sgbd.Snapshot()), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_FALSE(sgbd.Add_Missile(Name("D"), Missile(1.0, At(1.0F, 1.0F), At(1.0F, 1.0F))));
  EXPECT_EQ(Owners(sgbd.Snapshot()), (std::vector<std::string>{"B", "C", "A"}));

  // A user with two WOPRs X and Y arms them in turn.
  Sgbd_Type two;
  // The first of U's WOPRs in registry order is armed, and it then moves to the end. X goes to 99
  // (order Y, X), then Y goes to 199 (order X, Y), then X goes to 98 (order Y, X).
  two.Add_Wopr(Name("U"), Wopr("U", At(1, 1), {}, {}, 100.0));
  two.Add_Wopr(Name("U"), Wopr("U", At(1, 1), {}, {}, 200.0));
  for (int k = 0; k < 3; ++k) two.Add_Missile(Name("U"), Missile(1.0, At(1, 1), At(1, 1)));
  const Wopr_Manager after = two.Snapshot();
  EXPECT_EQ(after[0].Charge, 199.0);  // Y armed once
  EXPECT_EQ(after[1].Charge, 98.0);   // X armed twice
}

TEST(Add_Missile, FailedArmingLosesNothing) {
  struct Case {
    const char* what;
    double wopr_charge;
    double missile_charge;
    std::size_t missiles;
  };
  // Max minus -Max overflows to infinity, minus -Inf is infinite, and a list at Max_Length cannot
  // take one more missile.
  const std::vector<Case> cases = {
      {"charge beyond the largest double", Max, -Max, 0},
      {"charge of minus infinity", 900.0, -Inf, 0},
      {"missile list full", 900.0, 1.0, Weapon_Manager::Max_Length},
  };
  for (const Case& c : cases) {
    Sgbd_Type sgbd;
    sgbd.Set_Shares(Default_World_Budget / 4, std::nullopt);  // room for a full list
    Wopr_Type wopr = Armed("A", c.missiles);
    wopr.Charge = c.wopr_charge;
    sgbd.Add_Wopr(Name("A"), wopr);
    sgbd.Add_Wopr(Name("B"), Wopr("B", At(1, 1), {}));
    const Wopr_Manager before = sgbd.Snapshot();
    EXPECT_THROW(sgbd.Add_Missile(Name("A"), Missile(c.missile_charge, At(1, 1), At(1, 1))),
                 Range_Error)
        << c.what;
    // An empty difference means nothing changed, not even the order, unlike a refusal on charge,
    // which moves the WOPR to the end.
    EXPECT_EQ(Difference(sgbd.Snapshot(), before), "") << c.what;
    // The lock was released: the database still answers.
    EXPECT_TRUE(sgbd.Add_Missile(Name("B"), Missile(1.0, At(1, 1), At(1, 1)))) << c.what;
  }
}

// A's WOPRs stand first and last with C between, so a gathering for C must pass over C and join
// A's two WOPRs in registry order.
TEST(Get_Enemy, GathersOtherOwnersInRegistryOrderThenRearranges) {
  Sgbd_Type sgbd;
  Weapon_Manager enemies;
  enemies.Append(Missile(99.0, At(1, 1), At(1, 1)));
  sgbd.Get_Enemy(Name("A"), enemies);
  // The output list is emptied first, even when there is nothing to gather.
  EXPECT_TRUE(enemies.empty());

  sgbd.Add_Wopr(Name("A"), Armed("A", 2, 100.0));
  sgbd.Add_Wopr(Name("B"), Armed("B", 0));
  sgbd.Add_Wopr(Name("C"), Armed("C", 3, 1.0));
  sgbd.Add_Wopr(Name("A"), Armed("A", 1, 200.0));
  sgbd.Get_Enemy(Name("C"), enemies);  // A's 100, 101, then A's 200: m3, m1, m2
  ASSERT_EQ(enemies.size(), 3U);
  EXPECT_EQ(enemies[0].Charge, 200.0);
  EXPECT_EQ(enemies[1].Charge, 100.0);
  EXPECT_EQ(enemies[2].Charge, 101.0);
  // For A only C's 1, 2, 3 remain; the rearrangement puts the last of three first, as with A's 200
  // above.
  sgbd.Get_Enemy(Name("A"), enemies);  // both of A's WOPRs left out
  ASSERT_EQ(enemies.size(), 3U);
  EXPECT_EQ(enemies[0].Charge, 3.0);
  // For B, A's three missiles and C's three make six.
  sgbd.Get_Enemy(Name("B"), enemies);
  EXPECT_EQ(enemies.size(), 6U);
  // An unknown asker owns nothing, so every missile in the registry is gathered.
  sgbd.Get_Enemy(Name("nobody"), enemies);
  EXPECT_EQ(enemies.size(), 6U);
}

// The heap sort with its never-true ordering, on plain indices and without
// the missile list's length limit.
std::vector<std::size_t> Rearranged(std::size_t n) {
  // One-based heap layout: slot 0 is unused, and slots 1 to n hold the original positions 0 to
  // n-1.
  std::vector<std::size_t> a(n + 1);
  for (std::size_t k = 1; k <= n; ++k) a[k] = k - 1;
  // Because the ordering never holds, the hole walks down through left children only until it
  // passes size, and held fills the last slot reached.
  const auto sift = [&](std::size_t start, std::size_t held, std::size_t size) {
    std::size_t c = start;
    for (std::size_t son = 2 * c; son <= size; son = 2 * c) {
      a[c] = a[son];  // "<" never holds: always the left child, never a climb
      c = son;
    }
    a[c] = held;
  };
  // Builds the heap from n/2 down to 1; with n of 0 or 1 neither loop runs. For n = 3 this yields
  // [2, 0, 1], the m3, m1, m2 order seen above.
  for (std::size_t j = n / 2; j >= 1; --j) sift(j, a[j], n);
  // Each step moves the root to the end of the shrinking heap and sifts the displaced last element
  // in from the root.
  for (std::size_t m = n; m > 1;) {
    const std::size_t held = a[m];
    a[m] = a[1];
    --m;
    sift(1, held, m);
  }
  return std::vector<std::size_t>(a.begin() + 1, a.end());
}

TEST(Get_Enemy, CapsAt40000EvenBeyondTheLargestList) {
  Sgbd_Type sgbd;
  sgbd.Set_Shares(Default_World_Budget / 4, std::nullopt);  // room for a full list
  sgbd.Add_Wopr(Name("A"), Armed("A", 30'000));
  // Charges 30,001 onwards continue A's 1 to 30,000, so charge k + 1 marks the k-th missile in
  // registry order.
  sgbd.Add_Wopr(Name("B"), Armed("B", 20'000, 30'001.0));
  Weapon_Manager enemies;
  sgbd.Get_Enemy(Name("C"), enemies);
  // 50,000 missiles are held by others, and only the first 40,000 are gathered; the literal
  // gathering yields the same list.
  ASSERT_EQ(enemies.size(), 40'000U);
  Weapon_Manager all;
  Gather_Enemies_Literal(sgbd.Snapshot(), Name("C"), all);
  EXPECT_TRUE(enemies == all);

  // Others holding more than a missile list can: the same first 40,000 of
  // the rearrangement, where gathering them all would fail.
  constexpr std::size_t Total = Weapon_Manager::Max_Length + 1;
  // D's charges continue from 50,001, so the others hold Max_Length + 1 missiles, charged 1 to
  // Total in registry order.
  sgbd.Add_Wopr(Name("D"), Armed("D", Total - 50'000, 50'001.0));
  const Wopr_Manager before = sgbd.Snapshot();
  EXPECT_THROW(Gather_Enemies_Literal(before, Name("C"), all), Range_Error);
  sgbd.Get_Enemy(Name("C"), enemies);
  ASSERT_EQ(enemies.size(), 40'000U);
  const std::vector<std::size_t> order = Rearranged(Total);
  for (std::size_t i = 0; i < enemies.size(); ++i) {
    // Charge order[i] + 1 is the missile at that rearranged position.
    ASSERT_EQ(enemies[i].Charge, static_cast<double>(order[i] + 1)) << i;
  }
  // Gathering leaves the registry unchanged.
  EXPECT_EQ(Difference(sgbd.Snapshot(), before), "");
}

TEST(Get_Enemy, MatchesTheLiteralGatheringOnRandomRegistries) {
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    Wopr_Manager woprs;
    // Up to six WOPRs owned by A to C, and an asker drawn from A to D, so D owns nothing; charges
    // 1000 apart keep the missiles of different WOPRs distinct.
    const int count = std::uniform_int_distribution<int>(0, 6)(random);
    double charge = 1.0;
    for (int i = 0; i < count; ++i) {
      const std::string owner(1, static_cast<char>('A' + random() % 3));
      Wopr_Type wopr = Armed(owner, random() % 40, charge);
      charge += 1000.0;
      woprs.Append(std::move(wopr));
    }
    const Name_Text asked = Name(std::string(1, static_cast<char>('A' + random() % 4)));
    Weapon_Manager fast;
    Weapon_Manager literal;
    Gather_Enemies(woprs, asked, fast);
    Gather_Enemies_Literal(woprs, asked, literal);
    // Gather_Enemies must give the same list, in the same order, as the literal gathering.
    ASSERT_TRUE(fast == literal) << "round " << round;
  }
}

// Worlds past the cap, where the rearrangement is cut: many WOPRs of every
// size (a few large, many small, some empty, some the asker's), so that picks
// fall in parts of one missile as well as in long ones.
TEST(Get_Enemy, MatchesTheLiteralGatheringOnLargeRandomRegistries) {
  std::mt19937 random(11);
  for (int round = 0; round < 5; ++round) {
    Wopr_Manager woprs;
    const int count = std::uniform_int_distribution<int>(50, 300)(random);
    double charge = 1.0;
    std::size_t total = 0;  // the literal gathering holds one missile list
    for (int i = 0; i < count; ++i) {
      const std::string owner(1, static_cast<char>('A' + random() % 5));
      const int kind = static_cast<int>(random() % 8);
      // One kind in eight is empty, five hold under 20 missiles and two hold up to 39,999; a WOPR
      // that would push the total past 150,000 gets none.
      std::size_t missiles = kind == 0 ? 0 : kind < 6 ? random() % 20 : random() % 40'000;
      if (total + missiles > 150'000) missiles = 0;
      total += missiles;
      woprs.Append(Armed(owner, missiles, charge));
      // The 100,000 spacing exceeds any WOPR's count, so charges never overlap between WOPRs.
      charge += 100'000.0;
    }
    // Owners are A to E and the asker is drawn from A to F, so F owns nothing.
    const Name_Text asked = Name(std::string(1, static_cast<char>('A' + random() % 6)));
    Weapon_Manager fast;
    Weapon_Manager literal;
    Gather_Enemies(woprs, asked, fast);
    Gather_Enemies_Literal(woprs, asked, literal);
    ASSERT_TRUE(fast == literal) << "round " << round << ", " << literal.size() << " missiles";
  }
}

}  // namespace
}  // namespace Kalvern::Database
