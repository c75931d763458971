// Registering WOPRs and looking them up: lines, first match, copies.
#include <gtest/gtest.h>

#include <random>

#include "tests/database/world_builders.hpp"

namespace Kalvern::Database {
namespace {

using namespace Testing;

// Builds the heading line that Get_Wopr is expected to print once per call, with the asked name
// passed through Name and View as the registry's names are.
std::string Getting(std::string_view name) {
  return "Getting wopr for " + std::string(View(Name(name)));
}
// Builds the line expected for each WOPR that Get_Wopr examines before it stops.
std::string Check(std::string_view name) {
  return "Check wopr for " + std::string(View(Name(name)));
}

// For each case, the captured lines are the heading and then one Check line per WOPR, in registry
// order, up to and including the first one whose name equals the asked name.
TEST(Registry, GetWoprPrintsOneLinePerExaminedWoprAndTakesTheFirstMatch) {
  struct Case {
    std::vector<std::string> owners;  // registry order; charges 1, 2, 3 ...
    std::string asked;
    bool found;
    double charge;  // of the WOPR answered
    std::vector<std::string> checked;
  };
  // In {"A", "B", "A"}, asking for "A" stops at the first A, so only one Check line is printed and
  // charge 1 comes back. In {"A ", "A"}, the padded "A " already matches, so the answer again has
  // charge 1.
  const std::vector<Case> cases = {
      {{}, "A", false, 0.0, {}},
      {{"A", "B", "C"}, "C", true, 3.0, {"A", "B", "C"}},
      {{"A", "B", "C"}, "B", true, 2.0, {"A", "B"}},
      {{"A", "B", "C"}, "D", false, 0.0, {"A", "B", "C"}},
      {{"A", "B", "A"}, "A", true, 1.0, {"A"}},
      {{"a", "A"}, "A", true, 2.0, {"a", "A"}},  // case counts
      {{"A ", "A"}, "A", true, 1.0, {"A"}},      // trailing blanks are padding
  };
  for (const Case& c : cases) {
    Sgbd_Type sgbd;
    // Starts at 1 and goes up with each registration, so the k-th WOPR has charge k. This tells
    // which of two same-named WOPRs answered.
    double charge = 1.0;
    for (const std::string& owner : c.owners) {
      // The record's own name is replaced by the owner name given to Add_Wopr, which the check on
      // answer.Name confirms.
      Wopr_Type wopr = Wopr("ignored", At(1.0F, 1.0F), {}, {}, charge++);
      EXPECT_TRUE(sgbd.Add_Wopr(Name(owner), wopr));
    }
    // Capture begins after the registrations, so the expected lines are only Get_Wopr's.
    Line_Capture capture;
    // This sentinel record shows that a miss leaves the out-parameter as it was.
    Wopr_Type answer = Wopr("untouched", At(2.0F, 2.0F), {}, {}, -7.0);
    bool found = false;
    sgbd.Get_Wopr(Name(c.asked), answer, found);
    std::vector<std::string> expected = {Getting(c.asked)};
    for (const std::string& owner : c.checked) expected.push_back(Check(owner));
    EXPECT_EQ(capture.Lines(), expected) << c.asked;
    EXPECT_EQ(found, c.found) << c.asked;
    if (c.found) {
      EXPECT_EQ(answer.Name, Name(c.asked));
      EXPECT_EQ(answer.Charge, c.charge) << c.asked;
    } else {
      EXPECT_EQ(answer.Name, Name("untouched"));
      EXPECT_EQ(answer.Charge, -7.0);
    }
  }
}

// At most 100 "Check wopr for" lines, then one line for the rest checked.
TEST(Registry, GetWoprPrintsAtMostAHundredCheckedLines) {
  struct Case {
    std::size_t registered;  // WOPRs "w0", "w1", ...
    std::string asked;
    std::size_t checked;  // WOPRs a scan from the first checks
  };
  // With 500 WOPRs, "w99" needs exactly 100 checks and gets no summary line. "w100" needs 101
  // checks, so it gets 100 Check lines plus "(1 more WOPRs checked)".
  const std::vector<Case> cases = {
      {500, "w0", 1},       {500, "w99", 100},    {500, "w100", 101},   {500, "w499", 500},
      {500, "nobody", 500}, {100, "nobody", 100}, {101, "nobody", 101},
  };
  for (const Case& c : cases) {
    Sgbd_Type sgbd;
    for (std::size_t i = 0; i < c.registered; ++i) {
      sgbd.Add_Wopr(Name("w" + std::to_string(i)), Wopr("", At(1.0F, 1.0F), {}));
    }
    Line_Capture capture;
    Wopr_Type answer;
    bool found = false;
    sgbd.Get_Wopr(Name(c.asked), answer, found);
    std::vector<std::string> expected = {Getting(c.asked)};
    // Printed Check lines stop at 100 whatever the number of WOPRs examined.
    for (std::size_t i = 0; i < std::min<std::size_t>(c.checked, 100); ++i) {
      expected.push_back(Check("w" + std::to_string(i)));
    }
    // The summary counts only the WOPRs past the first 100. For "w499" among 500, that is 500 -
    // 100 = 400.
    if (c.checked > 100) {
      expected.push_back("(" + std::to_string(c.checked - 100) + " more WOPRs checked)");
    }
    EXPECT_EQ(capture.Lines(), expected) << c.asked << " among " << c.registered;
    // Every asked name except "nobody" is registered, so it must be found.
    EXPECT_EQ(found, c.asked != "nobody");
    if (found) {
      EXPECT_EQ(answer.Name, Name(c.asked));
    }
  }
}

// The map by name against a scan from the first WOPR, over random changes of
// the registry: appends, moves to the end, WOPRs taken out and put back,
// WOPRs dropped, copies and moves of the whole registry.
TEST(Registry, FindGivesTheFirstWoprOfANameAsAScanWould) {
  // The fixed seed replays the same games on every run, so a reported game and step can be
  // reproduced.
  std::mt19937 random(11);
  const auto between = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  // Includes names that differ only by case or by a trailing blank, as in the first test.
  const std::vector<std::string> names = {"A", "B", "C", "a", "A "};
  // The reference answer: a linear search giving the index of the first WOPR with an equal name,
  // or nothing.
  const auto scan = [](const Wopr_Manager& woprs,
                       const Name_Text& name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < woprs.size(); ++i) {
      if (woprs[i].Name == name) return i;
    }
    return std::nullopt;
  };
  for (int game = 0; game < 200; ++game) {
    Wopr_Manager woprs;
    double charge = 0.0;  // tells the WOPRs apart
    for (int step = 0; step < 200; ++step) {
      // Values 0 to 3 append, 4 and 5 move a WOPR to the end, 6 takes one out, 7 drops by index, 8
      // copies or moves the whole registry, and 9 clears it one time in ten.
      const int what = between(0, 9);
      // Only called when the registry is not empty, because an empty registry always takes the
      // append branch. That keeps the range from becoming 0 to -1.
      const auto any = [&] {
        return static_cast<std::size_t>(between(0, static_cast<int>(woprs.size()) - 1));
      };
      if (what <= 3 || woprs.empty()) {
        woprs.Append(Wopr(names[between(0, 4)], At(1.0F, 1.0F), {}, {}, charge++));
      } else if (what <= 5) {
        woprs.Move_To_End(any());
      } else if (what == 6) {
        auto taken = woprs.Take(any());
        // Three times in four the taken WOPR goes back at the end; otherwise it is lost.
        if (between(0, 3) != 0) {
          woprs.Append(std::move(taken));
        }
      } else if (what == 7) {
        const int dropped = between(0, 4);
        // Drops every WOPR whose position modulo 5 equals dropped; with dropped = 2, positions 2,
        // 7, 12 and so on go.
        woprs.Keep_If(
            [&](std::size_t i, const Wopr_Type&) { return static_cast<int>(i % 5) != dropped; });
      } else if (what == 8) {
        Wopr_Manager copy = woprs;
        // Copy assignment or move construction followed by assignment; the lookup must stay right
        // after either.
        woprs = between(0, 1) == 0 ? copy : Wopr_Manager(std::move(copy));
      } else if (between(0, 9) == 0) {
        woprs.Clear();
      }
      // Checking every name after every step makes a stale lookup fail at the step that caused it.
      for (const std::string& name : names) {
        const auto expected = scan(woprs, Name(name));
        ASSERT_EQ(woprs.Find(Name(name)), expected) << "game " << game << " step " << step;
      }
    }
  }
}

// A miss does not clear found, so callers must set it to false beforehand.
TEST(Registry, NotFoundKeepsFoundAsPassed) {
  Sgbd_Type sgbd;
  Line_Capture capture;
  Wopr_Type answer;
  bool found = true;
  sgbd.Get_Wopr(Name("nobody"), answer, found);
  EXPECT_TRUE(found);
}

TEST(Registry, RecordsGoInAndOutAsIndependentCopies) {
  const Table table = Make_Table({At(1.0F, 1.0F), At(2.0F, 2.0F)});
  Sgbd_Type sgbd;
  Wopr_Type given = Wopr("someone else", At(3.0F, 3.0F), Cities(table, {0, 1}),
                         {Missile(5.0, At(1.0F, 1.0F), At(2.0F, 2.0F))});
  given.Destroyed_Woprs = 4;
  sgbd.Add_Wopr(Name("A"), given);
  // Add_Wopr changes nothing but the name, and keeps nothing of the caller's record.
  EXPECT_EQ(given.Name, Name("someone else"));
  // These changes to the caller's record after adding must not show in what the registry hands
  // back.
  given.Missiles.Clear();
  given.Nations.Reverse();
  given.Charge = 1.0;

  Line_Capture capture;
  Wopr_Type first;
  bool found = false;
  sgbd.Get_Wopr(Name("A"), first, found);
  ASSERT_TRUE(found);
  EXPECT_EQ(first.Missiles.size(), 1U);
  EXPECT_EQ(Populations(first.Nations), (std::vector<std::int64_t>{1, 2}));
  // The stored charge is still 900, not the 1.0 set on the caller's copy.
  EXPECT_EQ(first.Charge, 900.0);
  EXPECT_EQ(first.Destroyed_Woprs, 4);
  EXPECT_EQ(first.First_Stamp, given.First_Stamp);

  // Emptying the first answer and asking again shows that each Get_Wopr hands out its own copy.
  first.Missiles.Clear();
  first.Nations.Clear();
  Wopr_Type second;
  sgbd.Get_Wopr(Name("A"), second, found);
  EXPECT_EQ(second.Missiles.size(), 1U);
  EXPECT_EQ(second.Nations.size(), 2U);
}

// Position and charge differ, yet the two are equal. Only a different name, down to letter case,
// makes them unequal.
TEST(Registry, WoprsAreEqualByOwnerNameAlone) {
  Wopr_Type left = Wopr("A", At(1.0F, 1.0F), {}, {}, 1.0);
  Wopr_Type right = Wopr("A", At(5.0F, 5.0F), {}, {}, 2.0);
  EXPECT_TRUE(left == right);
  right.Name = Name("a");
  EXPECT_FALSE(left == right);
}

}  // namespace
}  // namespace Kalvern::Database
