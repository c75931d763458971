// Registering WOPRs and looking them up: lines, first match, copies.
#include <gtest/gtest.h>

#include "world.hpp"

namespace Kalvern::Database {
namespace {

using namespace Testing;

std::string Getting(std::string_view name) {
  return "Getting wopr for " + std::string(View(Name(name)));
}
std::string Check(std::string_view name) {
  return "Check wopr for " + std::string(View(Name(name)));
}

TEST(Registry, GetWoprPrintsOneLinePerExaminedWoprAndTakesTheFirstMatch) {
  struct Case {
    std::vector<std::string> owners;  // registry order; charges 1, 2, 3 ...
    std::string asked;
    bool found;
    double charge;  // of the WOPR answered
    std::vector<std::string> checked;
  };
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
    double charge = 1.0;
    for (const std::string& owner : c.owners) {
      Wopr_Type wopr = Wopr("ignored", At(1.0F, 1.0F), {}, {}, charge++);
      EXPECT_TRUE(sgbd.Add_Wopr(Name(owner), wopr));
    }
    Line_Capture capture;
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
  EXPECT_EQ(first.Charge, 900.0);
  EXPECT_EQ(first.Destroyed_Woprs, 4);
  EXPECT_EQ(first.First_Stamp, given.First_Stamp);

  first.Missiles.Clear();
  first.Nations.Clear();
  Wopr_Type second;
  sgbd.Get_Wopr(Name("A"), second, found);
  EXPECT_EQ(second.Missiles.size(), 1U);
  EXPECT_EQ(second.Nations.size(), 2U);
}

TEST(Registry, WoprsAreEqualByOwnerNameAlone) {
  Wopr_Type left = Wopr("A", At(1.0F, 1.0F), {}, {}, 1.0);
  Wopr_Type right = Wopr("A", At(5.0F, 5.0F), {}, {}, 2.0);
  EXPECT_TRUE(left == right);
  right.Name = Name("a");
  EXPECT_FALSE(left == right);
}

}  // namespace
}  // namespace Kalvern::Database
