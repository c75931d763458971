/*
 * Tests the record types' defaults, copies, equality and setters, and the nanosecond clock they
 * are stamped with. A default Wopr_Type has a blank name, zero counters, Side and Active at 1,
 * Level 5, empty lists, and two clock stamps taken during construction. Copies hold lists of their
 * own. Nation equality ignores the name and missile equality ignores Active, while other fields
 * count. Passwords compare over all forty characters, and Set_Charge throws Range_Error on
 * negative or non-finite charges and keeps the old charge.
 */
#include "core/records.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/errors.hpp"

namespace Kalvern {
namespace {

TEST(Wopr_Type, DefaultsAndWallClockStamps) {
  // Stamps taken just before and after construction bound the WOPR's two stamps.
  const Time_Stamp before = Clock_Stamp();
  const Wopr_Type wopr;
  const Time_Stamp after = Clock_Stamp();
  EXPECT_EQ(wopr.Name, Blanks<32>());
  EXPECT_EQ(wopr.Position, Gps_Coordonates_Type{});
  EXPECT_EQ(wopr.Charge, 0.0);
  EXPECT_EQ(wopr.Destroyed_Woprs, 0);
  EXPECT_EQ(wopr.Captured_Missiles, 0);
  EXPECT_EQ(wopr.Destroyed_Missiles, 0);
  EXPECT_EQ(wopr.Side, 1);
  EXPECT_TRUE(wopr.Nations.empty());
  EXPECT_TRUE(wopr.Missiles.empty());
  EXPECT_TRUE(wopr.Extra_Missiles.empty());
  EXPECT_EQ(wopr.Level, 5U);
  EXPECT_EQ(wopr.Active, 1);
  // Read during construction, first before second; present-day stamps are
  // negative (they count from 2150).
  EXPECT_LE(before, wopr.First_Stamp);
  EXPECT_LE(wopr.First_Stamp, wopr.Second_Stamp);
  EXPECT_LE(wopr.Second_Stamp, after);
  EXPECT_LT(wopr.First_Stamp, 0);
  // A nanosecond count divisible by 1000 carries microsecond resolution.
  EXPECT_EQ(wopr.First_Stamp % 1000, 0);  // microsecond resolution
}

TEST(Clock_Stamp, CountsNanosecondsFrom2150) {
  // 2150-01-01 is 5,680,281,600 s after 1970-01-01; now is well between.
  const Time_Stamp now = Clock_Stamp();
  // Adding the offset gives nanoseconds since the Unix epoch; the bounds are 1.7e9 and 4e9
  // seconds, and 4e18 ns still fits in int64, whose maximum is about 9.22e18.
  const std::int64_t since_1970 = now + Epoch_Offset_Nanoseconds;
  EXPECT_GT(since_1970, std::int64_t{1'700'000'000} * 1'000'000'000);
  EXPECT_LT(since_1970, std::int64_t{4'000'000'000} * 1'000'000'000);
}

TEST(Wopr_Type, CopiesShareNothingMutable) {
  Wopr_Type original;
  Nation_Type city;
  city.Population = 10;
  original.Nations.Append(city);
  original.Missiles.Append(Missile_Type{});

  Wopr_Type copy = original;
  Missile_Type second;
  second.Charge = 5.0;
  copy.Missiles.Append(second);
  copy.Extra_Missiles.Append(second);
  // Changing city after appending it to the original must not reach the original's stored element.
  city.Population = 20;
  copy.Nations.Append(city);
  // Reversing moves the population-20 city to the copy's front, while the original keeps its one
  // city of 10.
  copy.Nations.Reverse();

  EXPECT_EQ(original.Missiles.size(), 1U);
  EXPECT_TRUE(original.Extra_Missiles.empty());
  ASSERT_EQ(original.Nations.size(), 1U);
  EXPECT_EQ(original.Nations[0].Population, 10);
  EXPECT_EQ(copy.Nations[0].Population, 20);
}

TEST(Record_Equality, IgnoresNamesAndActiveFlags) {
  Nation_Type paris;
  paris.Name = To_Text<200>("Paris");
  paris.Position = To_Gps(2.3521F, 48.8566F);
  paris.Population = 2'000'000;
  Nation_Type renamed = paris;
  renamed.Name = To_Text<200>("Lutece");
  EXPECT_EQ(paris, renamed);
  Nation_Type grown = paris;
  grown.Population += 1;
  EXPECT_NE(paris, grown);

  Missile_Type missile;
  missile.Charge = 50.0;
  Missile_Type inactive = missile;
  inactive.Active = 0;
  EXPECT_EQ(missile, inactive);
  // Unary plus turns each captureless lambda into a function pointer, so all three share one type
  // in the braced list.
  for (auto change : {+[](Missile_Type& m) { m.Charge = -0.0; },
                      +[](Missile_Type& m) { m.Position.Lat.Seconds = 1.0F; },
                      +[](Missile_Type& m) { m.Target.Long.Degrees = -3.0F; }}) {
    Missile_Type other = missile;
    change(other);
    EXPECT_NE(missile, other);
  }
}

TEST(User_Type, PasswordsCompareOverAllFortyCharacters) {
  User_Type user;
  Initialize(user, To_Text<32>("alice"));
  Set_Pass(user, To_Text<40>("secret"));
  EXPECT_EQ(user.Name, To_Text<32>("alice"));
  EXPECT_TRUE(Check_Pass(user, To_Text<40>("secret")));
  EXPECT_FALSE(Check_Pass(user, To_Text<40>("Secret")));
  Password_Text trailing = To_Text<40>("secret");
  // The stored password has a blank in its last slot, so a '\0' there must still fail the
  // comparison.
  trailing[39] = '\0';  // differs only where the stored one has a blank
  EXPECT_FALSE(Check_Pass(user, trailing));
  // Setting one field leaves the other.
  Initialize(user, To_Text<32>("bob"));
  EXPECT_TRUE(Check_Pass(user, To_Text<40>("secret")));
  Set_Pass(user, To_Text<40>("other"));
  EXPECT_EQ(user.Name, To_Text<32>("bob"));
}

TEST(Set_Charge, RefusesNegativeAndNonFiniteCharges) {
  Wopr_Type wopr;
  Set_Charge(wopr, 0.0);
  // The largest double is accepted, so no upper bound applies.
  Set_Charge(wopr, std::numeric_limits<double>::max());
  Set_Charge(wopr, 900.0);
  // Even -1e-300 is refused, so any value below zero fails.
  for (const double bad : {-1e-300, -900.0, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(Set_Charge(wopr, bad), Range_Error);
    // Each refusal leaves the last accepted charge, 900.
    EXPECT_EQ(wopr.Charge, 900.0);
  }
}

}  // namespace
}  // namespace Kalvern
