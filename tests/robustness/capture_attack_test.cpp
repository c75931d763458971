// One player parks WOPRs full of missiles at another's target, so that the
// victim's launch would capture more missiles than a list holds. The victim's
// launch completes with what fits, and its session goes on.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "tests/robustness/live_server.hpp"

namespace Kalvern::Robustness {
namespace {

using Load::Wire_Client;

TEST(Capture_Attack, VictimLaunchesAndPlaysOnPastMoreCapturesThanAListHolds) {
  constexpr std::size_t Parked = 500'001;  // in each of two WOPRs
  // Two WOPRs of half a million missiles from one address: past the
  // default share of the world, which world_share_test.cpp tests.
  Tolmane::Tolmane_Settings settings;
  settings.Address_Share = settings.World_Budget / 4;
  Live_Server server(settings);
  const Gps_Coordonates_Type target = To_Gps(30.0F, 40.0F);

  Wire_Client victim(server.Client());
  ASSERT_TRUE(victim.Login("victim", "secret"));
  Wopr_Type own;
  own.Position = To_Gps(-60.0F, -30.0F);
  victim.Create_Wopr(own);
  Missile_Type aimed;
  aimed.Charge = 60.0;  // a radius of 1.0: nothing but the target's position
  aimed.Target = target;
  ASSERT_TRUE(victim.Create_Missile(aimed));

  {
    Wire_Client attacker(server.Client());
    ASSERT_TRUE(attacker.Login("attacker", "secret"));
    Wopr_Type parked;
    parked.Position = target;
    Missile_Type far_away;
    far_away.Charge = 0.0;
    far_away.Position = To_Gps(-100.0F, 0.0F);
    far_away.Target = far_away.Position;
    for (std::size_t i = 0; i < Parked; ++i) parked.Missiles.Append(far_away);
    attacker.Create_Wopr(parked);
    attacker.Create_Wopr(parked);
  }

  victim.Launch_All();
  const std::optional<Wopr_Type> after = victim.Get_Wopr();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Destroyed_Woprs, 2);
  EXPECT_EQ(after->Captured_Missiles, 1'000'000);
  EXPECT_EQ(after->Missiles.size(), Weapon_Manager::Max_Length);

  // The session goes on. (Its list is full now: arming one more missile
  // fails as it fails for any full WOPR.)
  EXPECT_TRUE(victim.Get_Enemies().empty());
  EXPECT_TRUE(victim.Get_Wopr().has_value());
  EXPECT_TRUE(Wait_Until([&] { return server.Sessions() == 1; }));
}

}  // namespace
}  // namespace Kalvern::Robustness
