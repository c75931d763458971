// Launch effects, lines and failures, run through both launches.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/database/world_builders.hpp"

namespace Kalvern::Database {
namespace {

using namespace Testing;

using Lines = std::vector<std::string>;
using Counts = std::vector<std::int64_t>;

// Printed last by each launch that returns normally; the failing runs below end on Failed instead.
const std::string End = "End Launch all";
// Printed, followed by Wopr_Done, for each WOPR a blast destroys; the 64 leading spaces are part
// of the expected text.
const std::string Wopr_Line = std::string(64, ' ') + "Others Wopr destroyed";
const std::string Wopr_Done = "Others Wopr destroyed done.";
// Last line of a failed launch, printed after the lines of the levels the failure passed through.
const std::string Failed = std::string(35, ' ') + "exception in database : launch all failled.";

// Lines printed for a missile a blast destroys: where it stood, then the launcher's running total
// of destroyed missiles including it.
std::vector<std::string> Missile_Lines(const Gps_Coordonates_Type& position, int total) {
  return {"Others missile destroyed", "Missile position : ", Image(position),
          "Total Missile  :  " + std::to_string(total)};
}

// Joins two line lists in order; left is taken by value so it can be extended and returned.
std::vector<std::string> operator+(std::vector<std::string> left,
                                   const std::vector<std::string>& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

// Each test runs once per Launch_Method, so both launches must print and change exactly the same
// things.
class Launch_Test : public ::testing::TestWithParam<Launch_Method> {
 protected:
  // Far apart for the blast test (radii below 60 never join them), except
  // that every point is inside a blast centred on it.
  const Gps_Coordonates_Type Here = At(10.0F, 10.0F);
  const Gps_Coordonates_Type Far1 = At(10.0F, 13.0F);
  const Gps_Coordonates_Type Far2 = At(10.0F, 16.0F);
  const Gps_Coordonates_Type Far3 = At(13.0F, 10.0F);
  // Index 0 is Here, 1 to 3 are Far1 to Far3, and 4 is the out-of-range position; the
  // Cities(table, {...}) calls below pick cities by these indices.
  const Table table = Make_Table({Here, Far1, Far2, Far3, Out_Of_Range()});
  static constexpr double Charge = 100.0;  // radius 1.67

  // Runs the launch; the lines it printed, and whether it failed.
  std::vector<std::string> Run(Wopr_Manager& woprs, std::string_view name, bool fails = false) {
    // Capture is live only around the launch, so lines printed while building the worlds are not
    // compared.
    Line_Capture capture;
    if (fails) {
      // A failing launch must throw Range_Error; its printed lines are still returned for
      // comparison.
      EXPECT_THROW(Launch(woprs, Name(name), GetParam()), Range_Error);
    } else {
      EXPECT_NO_THROW(Launch(woprs, Name(name), GetParam()));
    }
    return capture.Lines();
  }

  void SetUp() override {
    const std::vector<Gps_Coordonates_Type> points = {Here, Far1, Far2, Far3};
    for (std::size_t i = 0; i < points.size(); ++i) {
      for (std::size_t j = 0; j < points.size(); ++j) {
        // Guards the layout every test relies on: with radius Charge / 60 (100 / 60 = 1.67), a
        // blast centred on one of the four points reaches that point and none of the other three.
        ASSERT_EQ(Is_In(points[i], points[j], static_cast<float>(Charge / 60.0)), i == j);
      }
    }
  }
};

TEST_P(Launch_Test, NothingToLaunch) {
  Wopr_Manager woprs;
  // With no WOPR named A nothing is launched, and only End is printed.
  EXPECT_EQ(Run(woprs, "A"), std::vector<std::string>{End});
  EXPECT_TRUE(woprs.empty());

  for (const char* owner : {"B", "C"}) {
    woprs.Append(Wopr(owner, Here, Cities(table, {0, 1}), {Missile(Charge, Here, Here)}));
  }
  // Copy kept to show that a launch under an absent name leaves the other WOPRs untouched.
  const Wopr_Manager before = woprs;
  EXPECT_EQ(Run(woprs, "A"), std::vector<std::string>{End});
  EXPECT_EQ(Difference(woprs, before), "");
}

TEST_P(Launch_Test, LauncherWithoutMissilesOnlyGainsChargeAndMoves) {
  Wopr_Manager woprs;
  woprs.Append(Wopr("A", Here, Cities(table, {0, 1, 2}), {}, 10.0));
  woprs.Append(Wopr("B", Here, Cities(table, {0, 1, 2})));
  Wopr_Manager expected;
  expected.Append(woprs[1]);
  expected.Append(woprs[0]);
  // The launcher moves to the end and gains 900 charge even with no missiles: 10 becomes 910.
  expected[1].Charge = 910.0;
  EXPECT_EQ(Run(woprs, "A"), std::vector<std::string>{End});
  EXPECT_EQ(Difference(woprs, expected), "");
}

TEST_P(Launch_Test, OneBlastAppliedToTheWholeWorld) {
  Wopr_Manager woprs;
  const Missile_Type x1 = Missile(7.0, Here, Far3);  // stands inside: destroyed
  const Missile_Type x2 = Missile(8.0, Far3, Here);  // aimed inside: survives
  const Missile_Type y1 = Missile(9.0, Far1, Far1);
  const Missile_Type y2 = Missile(10.0, Far2, Far2);
  // B stands at Far1, outside the blast at Here; only its city 0 and its missile x1 standing at
  // Here are reached.
  woprs.Append(Wopr("B", Far1, Cities(table, {0, 1, 2, 3}), {x1, x2}));
  // The launcher stands in its own blast and is never tested.
  woprs.Append(Wopr("A", Here, Cities(table, {0, 1, 2, 3}), {Missile(Charge, Far2, Here)}));
  // C stands at Here, so the blast destroys it and A captures both its missiles; A's launched
  // missile is used up.
  woprs.Append(Wopr("C", Here, Cities(table, {3}), {y1, y2}));
  woprs.Append(Wopr("D", Far3, Cities(table, {1, 0})));

  // B's missile x1 at Here is printed first (total 1), then C's destruction, then End.
  const auto lines = Run(woprs, "A");
  EXPECT_EQ(lines, Missile_Lines(Here, 1) + Lines({Wopr_Line, Wopr_Done, End}));
  // C is gone, and the launcher A moves behind the others.
  ASSERT_EQ(Owners(woprs), (std::vector<std::string>{"B", "D", "A"}));
  const Wopr_Type& b = woprs[0];
  const Wopr_Type& d = woprs[1];
  const Wopr_Type& a = woprs[2];
  // Every filtered list ends reversed.
  EXPECT_EQ(Populations(a.Nations), (std::vector<std::int64_t>{4, 3, 2}));
  EXPECT_EQ(Populations(b.Nations), (std::vector<std::int64_t>{4, 3, 2}));
  // D's list {1, 0} loses city 0 at Here, leaving only city 1.
  EXPECT_EQ(Populations(d.Nations), (std::vector<std::int64_t>{2}));
  EXPECT_TRUE(b.Missiles == Weapon_Manager(woprs[0].Missiles));
  ASSERT_EQ(b.Missiles.size(), 1U);
  EXPECT_TRUE(b.Missiles[0] == x2);
  ASSERT_EQ(a.Missiles.size(), 2U);
  EXPECT_TRUE(a.Missiles[0] == y1 && a.Missiles[1] == y2);
  EXPECT_EQ(a.Destroyed_Woprs, 1);
  EXPECT_EQ(a.Captured_Missiles, 2);
  EXPECT_EQ(a.Destroyed_Missiles, 1);
  EXPECT_EQ(a.Charge, 1800.0);
}

TEST_P(Launch_Test, CapturesGrowByBlocksAtTheFront) {
  const Missile_Type a1 = Missile(1.0, Far3, Far3);
  const Missile_Type a2 = Missile(2.0, Far3, Far3);
  const Missile_Type b1 = Missile(3.0, Far3, Far3);
  const Missile_Type c1 = Missile(4.0, Far3, Far3);
  const Missile_Type inside = Missile(5.0, Far1, Far3);  // destroyed with its WOPR, not captured
  Wopr_Manager woprs;
  woprs.Append(Wopr("O1", Here, {}, {a1, a2}));
  woprs.Append(Wopr("O2", Far1, {}, {b1, inside}));
  woprs.Append(Wopr("O3", Here, {}, {c1}));
  // The first missile blasts Here, destroying O1 and O3; the second blasts Far1, destroying O2.
  // Both missiles stand at Far3, outside either blast.
  woprs.Append(Wopr("A", Here, {}, {Missile(Charge, Far3, Here), Missile(Charge, Far3, Far1)}));
  // The Total line below shows 6: these 5 plus the one missile destroyed at Far1.
  woprs[3].Destroyed_Missiles = 5;  // a running total over launches
  const auto lines = Run(woprs, "A");
  // Each blast prints its missile lines before its WOPR lines: two WOPRs in the first blast, then
  // the missile and O2 in the second.
  EXPECT_EQ(lines, Lines({Wopr_Line, Wopr_Done, Wopr_Line, Wopr_Done}) + Missile_Lines(Far1, 6) +
                       Lines({Wopr_Line, Wopr_Done, End}));
  ASSERT_EQ(woprs.size(), 1U);
  const Wopr_Type& a = woprs[0];
  ASSERT_EQ(a.Missiles.size(), 4U);
  // Each destroyed WOPR's missiles go to the front as a block in their own order: the first blast
  // gives c1, a1, a2, and the second puts b1 before them.
  EXPECT_TRUE(a.Missiles[0] == b1);
  EXPECT_TRUE(a.Missiles[1] == c1);
  EXPECT_TRUE(a.Missiles[2] == a1);
  EXPECT_TRUE(a.Missiles[3] == a2);
  EXPECT_EQ(a.Destroyed_Woprs, 3);
  EXPECT_EQ(a.Captured_Missiles, 4);
  EXPECT_EQ(a.Destroyed_Missiles, 6);
}

TEST_P(Launch_Test, BlastsThatHitNoCityStillReverseEveryList) {
  struct Case {
    std::vector<double> charges;  // all aimed at Here, which holds no listed city
    std::vector<std::int64_t> cities;
  };
  // One blast reverses each list once, and two reverse it back; a negative charge still reverses.
  const std::vector<Case> cases = {
      {{Charge}, {4, 3, 2}},
      {{Charge, Charge}, {2, 3, 4}},
      {{-Charge}, {4, 3, 2}},
      {{std::numeric_limits<double>::quiet_NaN()}, {}},  // a NaN radius reaches everything
  };
  for (const Case& c : cases) {
    std::vector<Missile_Type> missiles;
    for (const double charge : c.charges) missiles.push_back(Missile(charge, Far1, Here));
    Wopr_Manager woprs;
    woprs.Append(Wopr("A", Far1, Cities(table, {1, 2, 3}), missiles));
    woprs.Append(Wopr("B", Far2, Cities(table, {1, 2, 3})));
    Run(woprs, "A");
    // The NaN blast also reaches B at Far2, so only A survives, with every city gone.
    const std::size_t survivors = std::isnan(c.charges[0]) ? 1 : 2;
    ASSERT_EQ(woprs.size(), survivors);
    for (std::size_t i = 0; i < survivors; ++i) {
      EXPECT_EQ(Populations(woprs[i].Nations), c.cities) << c.charges[0];
    }
  }
}

TEST_P(Launch_Test, OnlyTheFirstWoprOfTheNameLaunches) {
  for (const bool second_inside : {true, false}) {
    Wopr_Manager woprs;
    // Both WOPRs are named A; only this first one, at Far1, launches its missile at Here.
    woprs.Append(Wopr("A", Far1, {}, {Missile(Charge, Far3, Here)}, 1.0));
    woprs.Append(Wopr("A", second_inside ? Here : Far2, {}, {}, 2.0));
    Run(woprs, "A");
    if (second_inside) {
      ASSERT_EQ(woprs.size(), 1U);
      // The second A stood at Here and was destroyed; the first ends with 1 + 900 charge.
      EXPECT_EQ(woprs[0].Charge, 901.0);
      EXPECT_EQ(woprs[0].Destroyed_Woprs, 1);
    } else {
      ASSERT_EQ(woprs.size(), 2U);
      EXPECT_EQ(woprs[0].Charge, 2.0);  // next launch under this name is made by it
      // Only the launcher moves to the end and gains 900.
      EXPECT_EQ(woprs[1].Charge, 901.0);
    }
  }
}

TEST_P(Launch_Test, FailureInAnotherWoprsCityPutsTheLauncherBack) {
  // A city of another WOPR out of range, met by the first missile.
  Wopr_Manager woprs;
  // City 4 is the out-of-range position that makes the blast test throw while the first missile's
  // blast tests B's cities.
  woprs.Append(Wopr("B", Far2, Cities(table, {1, 4, 0}), {Missile(1.0, Here, Here)}));
  woprs.Append(Wopr("A", Far1, Cities(table, {0, 1, 2}),
                    {Missile(Charge, Far1, Here), Missile(Charge, Far1, Far1)}, 30.0));
  woprs.Append(Wopr("C", Far3, Cities(table, {2})));
  const Wopr_Manager before = woprs;
  const auto lines = Run(woprs, "A", true);
  // After the blast test's own lines, the failure passes out through three levels, each printing a
  // line, before Failed.
  const Lines levels = {"Exception before N-3", "Exception before N-2", "Exception before N-1",
                        Failed};
  EXPECT_EQ(lines,
            Blast_Failure_Lines(Here, Out_Of_Range(), static_cast<float>(Charge / 60.0)) + levels);
  // Even on failure the launcher is moved to the end, behind B and C.
  ASSERT_EQ(Owners(woprs), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(Difference(woprs[0], before[0]), "");
  EXPECT_EQ(Difference(woprs[1], before[2]), "");
  // A keeps its two missiles and its charge of 30, but its cities stay as the first blast filtered
  // them: {0, 1, 2} minus city 0 at Here, reversed.
  Wopr_Type expected = before[1];
  expected.Nations = Cities(table, {2, 1});  // filtered by the first missile
  EXPECT_EQ(Difference(woprs[2], expected), "");
}

// The first missile destroys a WOPR; the second, aimed at an out-of-range
// position, fails at its first blast test, which depends on what is left.
struct Failure_Case {
  const char* first_test;
  std::vector<std::string> levels;  // after the blast test's own lines
};

TEST_P(Launch_Test, FailureAtALaterMissileKeepsEverythingCaptured) {
  const Gps_Coordonates_Type bad = Out_Of_Range();
  const std::vector<std::string> outer = {"Exception before N-1", Failed};
  const std::vector<std::string> other = {"Exception before N-3", "Exception before N-2"};
  const std::vector<Failure_Case> cases = {
      {"own city", outer},
      {"other city", other + outer},
      {"other missile",
       std::vector<std::string>{"Exception before N-5", "Exception before N-4"} + other + outer},
      {"other position", other + outer},
  };
  for (const Failure_Case& c : cases) {
    const std::string first_test = c.first_test;
    // The flags nest, so each case also holds everything the later cases hold. The named test is
    // the earliest one that finds something to test, in the order own cities, other WOPRs' cities,
    // other missiles, other positions.
    const bool own_cities = first_test == "own city";
    const bool other_cities = own_cities || first_test == "other city";
    const bool other_missiles = other_cities || first_test == "other missile";
    const Missile_Type first = Missile(Charge, Far1, Here);
    const Missile_Type second = Missile(Charge, Far1, bad);
    // V's missile, captured when the first blast destroys V at Here.
    const Missile_Type captured = Missile(2.0, Far1, Far1);
    const Missile_Type held = Missile(1.0, Far2, Far2);
    Wopr_Manager woprs;
    woprs.Append(Wopr("V", Here, {}, {captured}));
    woprs.Append(
        Wopr("B", Far2, other_cities ? Cities(table, {1, 0}) : Nation_Manager(),
             other_missiles ? std::vector<Missile_Type>{held} : std::vector<Missile_Type>{}));
    woprs.Append(Wopr("A", Far2, own_cities ? Cities(table, {0, 2, 3}) : Nation_Manager(),
                      {first, second}, 50.0));
    // Ends at 8: the first blast destroyed V, and the failure leaves this count in place.
    woprs[2].Destroyed_Woprs = 7;
    // The first position tested is A's remaining city 3 at Far3, or B's remaining city 1 at Far1,
    // or else B's held missile or B itself, both at Far2.
    const Gps_Coordonates_Type tested = own_cities ? Far3 : other_cities ? Far1 : Far2;

    const auto lines = Run(woprs, "A", true);
    const auto blast = Blast_Failure_Lines(bad, tested, static_cast<float>(Charge / 60.0));
    ASSERT_EQ(blast.size(), 6U) << first_test;
    // V's destruction by the first blast is printed before the second blast's failure.
    EXPECT_EQ(lines, (std::vector<std::string>{Wopr_Line, Wopr_Done}) + blast + c.levels)
        << first_test;

    // The others as the first blast left them; the launcher at the end with
    // its own missiles, then the one it captured, its old charge, its counts,
    // and its cities as the first blast left them.
    ASSERT_EQ(Owners(woprs), (std::vector<std::string>{"B", "A"})) << first_test;
    EXPECT_EQ(Populations(woprs[0].Nations), other_cities ? Counts({2}) : Counts({})) << first_test;
    EXPECT_EQ(woprs[0].Missiles.size(), other_missiles ? 1U : 0U) << first_test;
    const Wopr_Type& a = woprs[1];
    // A's own missiles come back in their order, with the captured one after them.
    ASSERT_EQ(a.Missiles.size(), 3U) << first_test;
    EXPECT_TRUE(a.Missiles[0] == first && a.Missiles[1] == second && a.Missiles[2] == captured)
        << first_test;
    // The old charge, not 50 + 900.
    EXPECT_EQ(a.Charge, 50.0) << first_test;
    EXPECT_EQ(a.Destroyed_Woprs, 8) << first_test;
    EXPECT_EQ(a.Captured_Missiles, 1) << first_test;
    EXPECT_EQ(Populations(a.Nations), own_cities ? Counts({4, 3}) : Counts({})) << first_test;
  }
}

TEST_P(Launch_Test, FailuresAfterTheBlasts) {
  constexpr std::int32_t Top = std::numeric_limits<std::int32_t>::max();
  {
    // The count of destroyed missiles cannot pass its largest value.
    Wopr_Manager woprs;
    woprs.Append(Wopr("B", Far2, {}, {Missile(1.0, Here, Here)}));
    woprs.Append(Wopr("A", Far2, {}, {Missile(Charge, Far1, Here)}));
    // Adding the one missile this blast destroys would pass the int32 maximum.
    woprs[1].Destroyed_Missiles = Top;
    const auto lines = Run(woprs, "A", true);
    // The missile lines stop before the Total line, where the count would overflow; the failure
    // then passes through five levels.
    const std::vector<std::string> expected = {
        "Others missile destroyed", "Missile position : ",  Image(Here),
        "Exception before N-5",     "Exception before N-4", "Exception before N-3",
        "Exception before N-2",     "Exception before N-1", Failed};
    EXPECT_EQ(lines, expected);
    ASSERT_EQ(Owners(woprs), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(woprs[0].Missiles.size(), 1U);
    // Both missiles are back: B's destroyed one and A's launched one.
    EXPECT_EQ(woprs[1].Missiles.size(), 1U);
  }
  {
    // A charge beyond the largest double (only an infinite one gets there):
    // the blasts are over, so the launcher keeps what it captured and its counts.
    Wopr_Manager woprs;
    woprs.Append(Wopr("B", Here, {}, {Missile(1.0, Far1, Far1)}));
    woprs.Append(Wopr("A", Far2, {}, {Missile(Charge, Far1, Here)},
                      std::numeric_limits<double>::infinity()));
    const auto lines = Run(woprs, "A", true);
    // B's destruction is printed, then Failed, with no level lines.
    EXPECT_EQ(lines, (std::vector<std::string>{Wopr_Line, Wopr_Done, Failed}));
    ASSERT_EQ(Owners(woprs), (std::vector<std::string>{"A"}));
    EXPECT_EQ(woprs[0].Missiles.size(), 1U);
    // The one missile left is B's captured one (charge 1.0); A's launched missile is not put back.
    EXPECT_EQ(woprs[0].Missiles[0].Charge, 1.0);
    EXPECT_EQ(woprs[0].Captured_Missiles, 1);
    EXPECT_EQ(woprs[0].Charge, std::numeric_limits<double>::infinity());
  }
}

// Runs every Launch_Test under both methods, naming each instance Literal or Fast.
INSTANTIATE_TEST_SUITE_P(Both, Launch_Test,
                         ::testing::Values(Launch_Method::Literal, Launch_Method::Fast),
                         [](const auto& info) {
                           return info.param == Launch_Method::Literal ? "Literal" : "Fast";
                         });

}  // namespace
}  // namespace Kalvern::Database
