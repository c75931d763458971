// The fast launch against the literal one on many random worlds: same
// registry, same lists in the same order, same counters, same lines, same
// failure. Worlds are small but dense: clustered positions, radii on and
// around the discrete values of P, out-of-range positions, shared names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <random>
#include <typeinfo>

#include "database/armory.hpp"
#include "database/launch/blast_index.hpp"
#include "database/launch/blast_threshold.hpp"
#include "database/launch/city_index.hpp"
#include "database/launch/launch_steps.hpp"
#include "database/launch/missile_index.hpp"
#include "database/sgbd.hpp"
#include "tests/database/world_builders.hpp"

namespace Kalvern::Database {
namespace {

using namespace Testing;

class World_Maker {
 public:
  explicit World_Maker(std::uint32_t seed) : random_(seed) {
    const int anchors = Between(1, 5);
    for (int i = 0; i < anchors; ++i) anchors_.push_back({Real(-179.0, 179.0), Real(-89.0, 89.0)});
  }

  int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  double Real(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random_);
  }
  bool Chance(double p) { return std::bernoulli_distribution(p)(random_); }

  // Mostly on or next to an anchor, so that blasts meet things.
  Gps_Coordonates_Type Position(double invalid = 0.0) {
    if (Chance(invalid)) {
      Gps_Coordonates_Type bad = At(1.0F, 1.0F);
      switch (Between(0, 3)) {
        case 0:
          bad.Lat.Degrees = 95.0F;
          break;
        case 1:
          bad.Long.Degrees = -200.0F;
          break;
        case 2:
          bad.Lat.Minutes = 75.0F;
          break;
        default:
          bad.Long.Seconds = std::numeric_limits<float>::quiet_NaN();
          break;
      }
      return bad;
    }
    if (Chance(0.2))
      return At(static_cast<float>(Real(-180.0, 180.0)), static_cast<float>(Real(-90.0, 90.0)));
    const auto& [lon, lat] = anchors_[Between(0, static_cast<int>(anchors_.size()) - 1)];
    const double spread = Chance(0.4) ? 0.0 : std::pow(10.0, Real(-4.0, 0.5));
    const double x = std::clamp(lon + Real(-spread, spread), -180.0, 180.0);
    const double y = std::clamp(lat + Real(-spread, spread), -90.0, 90.0);
    return At(static_cast<float>(x), static_cast<float>(y));
  }

  // Radii on, next to and between the values P can take, and the odd ones.
  double Charge() {
    const int kind = Between(0, 9);
    if (kind == 0) return 0.0;
    if (kind == 1) return -Real(0.0, 100.0);
    if (kind == 2) return Chance(0.5) ? std::numeric_limits<double>::quiet_NaN() : 12'000.0;
    if (kind == 3) return Real(0.0, 12'000.0);
    const int k = Chance(0.6) ? 10'000 - Between(0, 60) : Between(-10'000, 10'000);
    const float p =
        static_cast<float>(std::acos(static_cast<double>(static_cast<float>(k) / 10000.0F))) *
        60.0F;
    double charge = static_cast<double>(p) * 60.0;
    for (int step = Between(-2, 2); step != 0; step += step > 0 ? -1 : 1) {
      charge = std::nextafter(charge, step > 0 ? 1e9 : -1e9);
    }
    return charge;
  }

  Missile_Type Missile(double invalid) {
    return Testing::Missile(Charge(), Position(invalid), Position(invalid));
  }

  std::mt19937& Random() { return random_; }

 private:
  std::mt19937 random_;
  std::vector<std::pair<double, double>> anchors_;
};

// `all`, when given, receives the list of every city of the world's table,
// as a WOPR created in the game gets it.
Wopr_Manager Random_World(World_Maker& maker, Nation_Manager* all = nullptr) {
  const bool broken = maker.Chance(0.15);
  const double invalid = broken ? 0.05 : 0.0;
  std::vector<Gps_Coordonates_Type> positions(maker.Between(0, 24));
  for (auto& position : positions) position = maker.Position(invalid);
  const Table table = Make_Table(positions);
  if (all != nullptr) *all = Nation_Manager::Share(table);
  const Table extra = Make_Table({maker.Position(invalid), maker.Position(invalid)});

  Wopr_Manager woprs;
  const int count = maker.Between(0, 7);
  for (int i = 0; i < count; ++i) {
    static const char* const Owners[] = {"A", "A", "B", "C", "a"};
    std::vector<std::size_t> chosen;
    for (std::size_t c = 0; c < positions.size(); ++c) {
      if (maker.Chance(0.75)) chosen.push_back(c);
    }
    if (maker.Chance(0.1)) std::shuffle(chosen.begin(), chosen.end(), maker.Random());
    Nation_Manager nations = Cities(table, chosen);
    if (maker.Chance(0.2)) nations.Append(Cities(extra, {1, 0}));
    if (maker.Chance(0.1)) nations.Append((*table).empty() ? (*extra)[0] : (*table)[0]);
    if (maker.Chance(0.05)) nations.Append(Nation_Manager(nations));  // records twice
    if (maker.Chance(0.4)) nations.Reverse();
    std::vector<Missile_Type> missiles(maker.Between(0, 5));
    for (auto& missile : missiles) missile = maker.Missile(invalid);
    Wopr_Type wopr = Wopr(Owners[maker.Between(0, 4)], maker.Position(invalid), nations, missiles,
                          maker.Real(0.0, 2000.0));
    if (maker.Chance(0.05))
      wopr.Destroyed_Missiles = std::numeric_limits<std::int32_t>::max() - maker.Between(0, 3);
    if (maker.Chance(0.05))
      wopr.Destroyed_Woprs = std::numeric_limits<std::int32_t>::max() - maker.Between(0, 2);
    if (maker.Chance(0.03)) wopr.Charge = std::numeric_limits<double>::infinity();
    woprs.Append(std::move(wopr));
  }
  return woprs;
}

struct Outcome {
  std::vector<std::string> lines;
  std::string failure;  // the type of the exception, empty when none
};

Outcome Launched(Wopr_Manager& woprs, const Name_Text& name, Launch_Method method) {
  Outcome outcome;
  Line_Capture capture;
  try {
    Launch(woprs, name, method);
  } catch (const std::exception& error) {
    outcome.failure = typeid(error).name();
  }
  outcome.lines = capture.Lines();
  return outcome;
}

TEST(Launch_Differential, FastLaunchMatchesTheLiteralOne) {
  int failures = 0;
  int launches = 0;
  for (std::uint32_t seed = 1; seed <= 10000; ++seed) {
    World_Maker maker(seed);
    Wopr_Manager literal = Random_World(maker);
    Wopr_Manager fast = literal;
    // A few launches in a row, so that later ones meet filtered lists.
    for (int round = maker.Between(1, 3); round > 0; --round) {
      const Name_Text name = Name(maker.Chance(0.8) ? "A" : "B");
      const Outcome expected = Launched(literal, name, Launch_Method::Literal);
      const Outcome actual = Launched(fast, name, Launch_Method::Fast);
      ASSERT_EQ(actual.lines, expected.lines) << "seed " << seed;
      ASSERT_EQ(actual.failure, expected.failure) << "seed " << seed;
      ASSERT_EQ(Difference(fast, literal), "") << "seed " << seed;
      failures += expected.failure.empty() ? 0 : 1;
      ++launches;
    }
  }
  // Both kinds of launch were exercised.
  EXPECT_GT(failures, 500);
  EXPECT_GT(launches - failures, 10000);
}

// A copy of the registry with every list brought up to date, leaving
// `woprs` and `cities` as they were.
Wopr_Manager Up_To_Date(const Wopr_Manager& woprs, City_Index& cities) {
  Wopr_Manager copy = woprs;
  for (std::size_t i = 0; i < copy.size(); ++i) cities.Bring_Up_To_Date(copy[i].Nations);
  return copy;
}

// The cities of every list, each counted once per list holding it.
std::size_t City_Entries(const Wopr_Manager& woprs) {
  std::size_t entries = 0;
  for (std::size_t i = 0; i < woprs.size(); ++i) entries += woprs[i].Nations.size();
  return entries;
}

// What the city index counts of a registry: the lists it holds, and the
// others as they stand.
std::size_t Counted_Entries(const Wopr_Manager& woprs, const City_Index& cities) {
  std::size_t entries = cities.Entries();
  for (std::size_t i = 0; i < woprs.size(); ++i) {
    if (!cities.Holds(woprs[i].Nations)) entries += woprs[i].Nations.size();
  }
  return entries;
}

// A whole game against indexes kept from one launch to the next: WOPRs
// created (with the world's cities, some copies of WOPRs already registered),
// missiles armed and indexed at once (one by one, or prepared as a batch) or
// left for the next launch, launches by any owner, the registry replaced by a
// copy or restored as a saved world is (lists up to date, no longer held),
// the index dropped, lists changed other than by appending, lists read
// between launches. After every launch the fast registry, its lists brought
// up to date, matches the literal one, and the city index counts its cities.
TEST(Launch_Differential, FastLaunchWithKeptIndexesMatchesTheLiteralOneOverAGame) {
  static const char* const Owners[] = {"A", "B", "C", "a"};
  int launches = 0;
  int failures = 0;
  std::ptrdiff_t destroyed = 0;
  std::ptrdiff_t cities_lost = 0;
  for (std::uint32_t seed = 1; seed <= 4000; ++seed) {
    World_Maker maker(seed);
    const double invalid = maker.Chance(0.1) ? 0.03 : 0.0;
    Nation_Manager all;
    Wopr_Manager literal = Random_World(maker, &all);
    Wopr_Manager fast = literal;
    // Some games index lists of four missiles and more as parts.
    Missile_Index index(maker.Chance(0.5) ? 4 : Missile_Index::Part_From);
    City_Index cities;
    index.Sync(fast);
    if (maker.Chance(0.5)) {
      for (std::size_t i = 0; i < fast.size(); ++i) cities.Enter(fast[i].Nations);
    }
    for (int step = 0; step < 40; ++step) {
      const Name_Text owner = Name(Owners[maker.Between(0, 3)]);
      const int what = maker.Between(0, 10);
      if (what <= 1) {
        Wopr_Type wopr;
        if (!literal.empty() && maker.Chance(0.3)) {
          wopr = literal[static_cast<std::size_t>(
              maker.Between(0, static_cast<int>(literal.size()) - 1))];
        } else {
          std::vector<Missile_Type> missiles(maker.Between(0, 12));
          for (auto& missile : missiles) missile = maker.Missile(invalid);
          wopr = Wopr("", maker.Position(invalid), maker.Chance(0.8) ? all : Nation_Manager(),
                      missiles, 1000.0);
        }
        wopr.Name = owner;
        wopr.Nations.Renew();  // new to the world, as the database registers it
        literal.Append(wopr);
        Missile_Index::Batch batch = index.Prepare(wopr.Missiles);
        fast.Append(std::move(wopr));
        if (maker.Chance(0.7)) cities.Enter(fast[fast.size() - 1].Nations);
        if (maker.Chance(0.3)) {
          if (maker.Chance(0.1)) index.Clear();  // dropped between preparing and joining
          index.Update(fast[fast.size() - 1], std::move(batch));
        } else if (maker.Chance(0.5)) {
          index.Update(fast[fast.size() - 1]);
        }
        if (maker.Chance(0.3)) index.Fold_In_Parts(static_cast<std::size_t>(maker.Between(0, 8)));
      } else if (what <= 5) {
        const Missile_Type missile = maker.Missile(invalid);
        const auto armed = [&](Wopr_Manager& woprs) {
          try {
            return static_cast<int>(Arm(woprs, owner, missile, true));
          } catch (const Range_Error&) {
            return -1;  // a charge out of range: nothing changed
          }
        };
        const int expected = armed(literal);
        ASSERT_EQ(armed(fast), expected) << "seed " << seed;
        if (expected == static_cast<int>(Arm_Outcome::Armed) && maker.Chance(0.5)) {
          index.Update(fast[fast.size() - 1]);
        }
      } else if (what == 6 && !literal.empty() && maker.Chance(0.5)) {
        // A list changed other than by appending, to at least its length.
        const auto i =
            static_cast<std::size_t>(maker.Between(0, static_cast<int>(literal.size()) - 1));
        Weapon_Manager missiles;
        for (int m = static_cast<int>(literal[i].Missiles.size()) + maker.Between(0, 2); m > 0;
             --m) {
          missiles.Append(maker.Missile(invalid));
        }
        literal[i].Missiles = missiles;
        fast[i].Missiles = missiles;
      } else if (what == 6) {
        switch (maker.Between(0, 2)) {
          case 0:
            fast = Wopr_Manager(fast);  // every WOPR at a new address
            break;
          case 1:
            // Saved and read back: exact lists the indexes do not hold.
            fast = Up_To_Date(fast, cities);
            cities.Forget_Lists();
            index.Clear();
            break;
          default:
            index.Clear();
            break;
        }
      } else if (what == 7 && !fast.empty()) {
        // A list read between launches.
        const auto i =
            static_cast<std::size_t>(maker.Between(0, static_cast<int>(fast.size()) - 1));
        cities.Bring_Up_To_Date(fast[i].Nations);
        ASSERT_EQ(Difference(fast[i], literal[i]), "") << "seed " << seed << " step " << step;
      } else {
        Outcome expected;
        Outcome actual;
        const std::size_t before = City_Entries(literal);
        {
          Line_Capture capture;
          try {
            Launch(literal, owner, Launch_Method::Literal);
          } catch (const std::exception& error) {
            expected.failure = typeid(error).name();
          }
          expected.lines = capture.Lines();
        }
        {
          Line_Capture capture;
          try {
            Launch(fast, owner, Launch_Method::Fast, &index, &cities);
          } catch (const std::exception& error) {
            actual.failure = typeid(error).name();
          }
          actual.lines = capture.Lines();
        }
        ASSERT_EQ(actual.lines, expected.lines) << "seed " << seed << " step " << step;
        ASSERT_EQ(actual.failure, expected.failure) << "seed " << seed << " step " << step;
        ASSERT_EQ(Difference(Up_To_Date(fast, cities), literal), "")
            << "seed " << seed << " step " << step;
        ASSERT_EQ(Counted_Entries(fast, cities), City_Entries(literal))
            << "seed " << seed << " step " << step;
        ++launches;
        failures += expected.failure.empty() ? 0 : 1;
        destroyed +=
            std::count(expected.lines.begin(), expected.lines.end(), "Others missile destroyed");
        cities_lost += static_cast<std::ptrdiff_t>(before - City_Entries(literal));
      }
    }
    ASSERT_EQ(Difference(Up_To_Date(fast, cities), literal), "") << "seed " << seed;
  }
  // Launches met missiles and cities, and some failed.
  EXPECT_GT(launches, 20000);
  EXPECT_GT(destroyed, 5000);
  EXPECT_GT(cities_lost, 5000);
  EXPECT_GT(failures, 100);
}

// The same game through the database, one run with the fast launch and one
// with the literal: every answer and line alike, the cities gauge the sum of
// the lists, WOPRs registered with the world's cities or with a list a
// WOPR_GET answered, the world saved and read back. Whole copies of the
// world are compared only now and then, since a copy brings every list up
// to date.
TEST(Launch_Differential, DatabaseWithTheFastLaunchAnswersAsWithTheLiteralOneOverAGame) {
  static const char* const Owners[] = {"A", "B", "C"};
  int launches = 0;
  std::int64_t cities_lost = 0;
  for (std::uint32_t seed = 1; seed <= 600; ++seed) {
    World_Maker maker(seed);
    std::vector<Gps_Coordonates_Type> positions(maker.Between(1, 30));
    for (auto& position : positions) position = maker.Position();
    const Table table = Make_Table(positions);
    const Nation_Manager all = Nation_Manager::Share(table);
    Sgbd_Type fast;
    Sgbd_Type literal;
    literal.Set_Launch_Method(Launch_Method::Literal);
    Wopr_Type answered = Wopr("", At(0.0F, 0.0F), all);
    const auto both = [&](const auto& run) {
      std::vector<std::vector<std::string>> lines;
      for (Sgbd_Type* sgbd : {&fast, &literal}) {
        Line_Capture capture;
        run(*sgbd);
        lines.push_back(capture.Lines());
      }
      return lines[0] == lines[1];
    };
    for (int step = 0; step < 40; ++step) {
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      const Name_Text owner = Name(Owners[maker.Between(0, 2)]);
      const int what = maker.Between(0, 9);
      if (what <= 1) {
        // Some long enough to join the launch index as a tree of their own.
        std::vector<Missile_Type> missiles(maker.Chance(0.15) ? maker.Between(64, 100)
                                                              : maker.Between(0, 4));
        for (auto& missile : missiles) missile = maker.Missile(0.0);
        const Wopr_Type wopr = Wopr("", maker.Position(),
                                    maker.Chance(0.7) ? all : answered.Nations, missiles, 1000.0);
        ASSERT_TRUE(both([&](Sgbd_Type& sgbd) { sgbd.Add_Wopr(owner, wopr); })) << where;
      } else if (what <= 4) {
        const Missile_Type missile = maker.Missile(0.0);
        ASSERT_TRUE(both([&](Sgbd_Type& sgbd) { sgbd.Add_Missile(owner, missile); })) << where;
      } else if (what <= 6) {
        std::vector<Wopr_Type> got(2, Wopr("", At(0.0F, 0.0F), {}));
        std::vector<bool> found(2, false);
        std::size_t k = 0;
        ASSERT_TRUE(both([&](Sgbd_Type& sgbd) {
          bool is = false;
          sgbd.Get_Wopr(owner, got[k], is);
          found[k++] = is;
        })) << where;
        ASSERT_EQ(found[0], found[1]) << where;
        ASSERT_EQ(Difference(got[0], got[1]), "") << where;
        if (found[0]) answered = got[0];
      } else if (what == 7) {
        ASSERT_TRUE(both([&](Sgbd_Type& sgbd) { sgbd.Restore(sgbd.Snapshot()); })) << where;
      } else {
        std::vector<Sgbd_Type::Launch_Report> reports;
        ASSERT_TRUE(both([&](Sgbd_Type& sgbd) { reports.push_back(sgbd.Launch_All(owner)); }))
            << where;
        EXPECT_EQ(reports[0].Cities_Lost, reports[1].Cities_Lost) << where;
        EXPECT_EQ(reports[0].Woprs_Destroyed, reports[1].Woprs_Destroyed) << where;
        cities_lost += static_cast<std::int64_t>(reports[1].Cities_Lost);
        ++launches;
      }
      const std::int64_t gauge = literal.Metrics().Cities.Value();
      ASSERT_EQ(fast.Metrics().Cities.Value(), gauge) << where;
      if (maker.Chance(0.1)) {
        const Wopr_Manager world = literal.Snapshot();
        ASSERT_EQ(Difference(fast.Snapshot(), world), "") << where;
        ASSERT_EQ(static_cast<std::size_t>(gauge), City_Entries(world)) << where;
      }
    }
    ASSERT_EQ(Difference(fast.Snapshot(), literal.Snapshot()), "") << "seed " << seed;
  }
  EXPECT_GT(launches, 3000);
  EXPECT_GT(cities_lost, 1000);
}

// Other WOPRs holding just over one missile list's worth in all: B holds
// 600,000 missiles far away and 2 at D, C holds `c` far away (told apart by
// their charges), D 3 far away. The launcher A fires at D first, then at B and
// C. A launch never fails because of what it captures: the missiles beyond
// what one list holds are destroyed with their WOPR, the first ones kept.
struct Crowded_Case {
  const char* what;
  int fired;
  std::size_t c;
  std::size_t captured_from_c;
};

void PrintTo(const Crowded_Case& param, std::ostream* out) {
  *out << param.what;
}

class Crowded_World : public ::testing::TestWithParam<Crowded_Case> {
 protected:
  const Gps_Coordonates_Type Far = At(-100.0F, 0.0F);
  const Gps_Coordonates_Type At_A = At(100.0F, 0.0F);
  const Gps_Coordonates_Type At_B = At(50.0F, 10.0F);
  const Gps_Coordonates_Type At_D = At(10.0F, 10.0F);
  const Table table = Make_Table({At_D, At_B, Far, At_A});

  Wopr_Manager World() const {
    const Nation_Manager cities = Cities(table, {0, 1, 2, 3});
    std::vector<Missile_Type> b(600'000, Missile(5.0, Far, Far));
    b.insert(b.begin() + 1000, 2, Missile(6.0, At_D, Far));
    std::vector<Missile_Type> c(GetParam().c);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = Missile(10.0 + i, Far, Far);
    std::vector<Missile_Type> a = {Missile(100.0, Far, At_D), Missile(100.0, Far, At_B)};
    a.resize(static_cast<std::size_t>(GetParam().fired));
    Wopr_Manager woprs;
    woprs.Append(Wopr("B", At_B, cities, b));
    woprs.Append(Wopr("A", At_A, cities, a));
    woprs.Append(Wopr("C", At_B, cities, c));
    woprs.Append(Wopr("D", At_D, cities, std::vector<Missile_Type>(3, Missile(8.0, Far, Far))));
    return woprs;
  }
};

TEST_P(Crowded_World, FastLaunchMatchesTheLiteralOneAndCapturesWhatFits) {
  const Crowded_Case& param = GetParam();
  Wopr_Manager literal = World();
  {
    Wopr_Manager fast = literal;
    const Outcome expected = Launched(literal, Name("A"), Launch_Method::Literal);
    const Outcome actual = Launched(fast, Name("A"), Launch_Method::Fast);
    EXPECT_EQ(actual.lines, expected.lines);
    EXPECT_EQ(actual.failure, expected.failure);
    EXPECT_EQ(Difference(fast, literal), "");
    EXPECT_EQ(expected.failure, "");
    EXPECT_EQ(std::count(expected.lines.begin(), expected.lines.end(), "Others missile destroyed"),
              2);
  }
  // C, destroyed last, comes first with the first of its missiles that fit.
  const Wopr_Type& a = literal[literal.size() - 1];
  ASSERT_EQ(Trimmed(a.Name), "A");
  const std::size_t total = param.fired == 1 ? 3 : param.captured_from_c + 600'000 + 3;
  EXPECT_EQ(a.Captured_Missiles, static_cast<std::int32_t>(total));
  ASSERT_EQ(a.Missiles.size(), total);
  for (std::size_t i = 0; i < param.captured_from_c; ++i) {
    ASSERT_EQ(a.Missiles[i].Charge, 10.0 + i) << i;
  }
  EXPECT_EQ(a.Missiles[total - 3].Charge, 8.0);  // D's, destroyed first, come last
  if (param.fired == 2) {
    EXPECT_EQ(a.Missiles[total - 4].Charge, 5.0);
  }
  const std::vector<std::string> left =
      param.fired == 1 ? std::vector<std::string>{"B", "C", "A"} : std::vector<std::string>{"A"};
  EXPECT_EQ(Owners(literal), left);

  // The fast path gives that outcome itself.
  Wopr_Manager woprs = World();
  Launch_Steps::Launcher launcher(woprs.Take(1));
  Line_Capture capture;
  Missile_Index index;
  City_Index cities;
  EXPECT_TRUE(Launch_Steps::Fire_Fast(woprs, launcher, index, cities));
}

INSTANTIATE_TEST_SUITE_P(
    Limit, Crowded_World,
    ::testing::Values(Crowded_Case{"OneBlastCapturesFew", 1, 399'997, 0},
                      Crowded_Case{"CapturesReachTheLimit", 2, 399'997, 399'997},
                      Crowded_Case{"CapturesPassTheLimitByOne", 2, 399'998, 399'997},
                      Crowded_Case{"CapturesPassTheLimitByMany", 2, 450'000, 399'997}),
    [](const auto& info) { return std::string(info.param.what); });

// Crowded worlds for the blast index: many missiles at distinct positions on
// and around the edges of the blasts (in the geometry of the blast test, where
// degrees count as radians, so positions 2π degrees apart in latitude or
// longitude stand next to each other), radii at the levels P can take, exact
// duplicates, the poles and the ±180° line, NaN and huge radii.
class Crowded_Maker {
 public:
  explicit Crowded_Maker(std::uint32_t seed) : random_(seed) {
    const int centres = Between(1, 4);
    for (int i = 0; i < centres; ++i) {
      switch (Between(0, 4)) {
        case 0:
          centres_.push_back({Real(-180.0, 180.0), Chance(0.5) ? 90.0 : -90.0});
          break;
        case 1:
          centres_.push_back({Chance(0.5) ? 180.0 : -180.0, Real(-89.0, 89.0)});
          break;
        default:
          centres_.push_back({Real(-179.0, 179.0), Real(-89.0, 89.0)});
          break;
      }
    }
  }

  int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  double Real(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random_);
  }
  bool Chance(double p) { return std::bernoulli_distribution(p)(random_); }

  // A level of Sum_Produit near 1, where small blasts end.
  int Level() { return Chance(0.7) ? 10'000 - Between(0, 40) : Between(9'000, 10'000); }

  // On or next to the edge of a blast of some level around some centre.
  Gps_Coordonates_Type Position() {
    if (!seen_.empty() && Chance(0.1)) return seen_[Between(0, int(seen_.size()) - 1)];
    const auto [lon0, lat0] = centres_[Between(0, int(centres_.size()) - 1)];
    double lon = lon0;
    double lat = lat0;
    if (Chance(0.2)) lat += (Chance(0.5) ? 1 : -1) * 2.0 * std::numbers::pi;
    if (Chance(0.2)) lon += (Chance(0.5) ? 1 : -1) * 2.0 * std::numbers::pi;
    const double angle = std::acos(Level() / 10000.0) * (1.0 + Real(-0.02, 0.02));
    const double direction = Real(0.0, 2.0 * std::numbers::pi);
    lat += angle * std::sin(direction);
    lon += angle * std::cos(direction) / std::max(0.05, std::fabs(std::cos(lat0)));
    const Gps_Coordonates_Type position = At(static_cast<float>(std::clamp(lon, -180.0, 180.0)),
                                             static_cast<float>(std::clamp(lat, -90.0, 90.0)));
    seen_.push_back(position);
    return position;
  }

  // At the centres, with radii on the levels of P, next to them, and odd ones.
  Missile_Type Fired() {
    const auto [lon, lat] = centres_[Between(0, int(centres_.size()) - 1)];
    const Gps_Coordonates_Type target =
        Chance(0.7) ? At(static_cast<float>(lon), static_cast<float>(lat)) : Position();
    double charge = 0.0;
    switch (Between(0, 9)) {
      case 0:
        charge = std::numeric_limits<double>::quiet_NaN();
        break;
      case 1:
        charge = Chance(0.5) ? 12'000.0 : -5.0;
        break;
      default: {
        const float p = static_cast<float>(std::acos(
                            static_cast<double>(static_cast<float>(Level()) / 10000.0F))) *
                        60.0F;
        charge = static_cast<double>(p) * 60.0;
        for (int step = Between(-2, 2); step != 0; step += step > 0 ? -1 : 1) {
          charge = std::nextafter(charge, step > 0 ? 1e9 : -1e9);
        }
      }
    }
    return Testing::Missile(charge, Position(), target);
  }

 private:
  std::mt19937 random_;
  std::vector<std::pair<double, double>> centres_;
  std::vector<Gps_Coordonates_Type> seen_;
};

// Sum_Produit of the blast test for two prepared positions.
float Sum_Produit(const Blast_Point& a, const Blast_Point& b) {
  const float dlon = b.Lon - a.Lon;
  const float cos_produit =
      R4((a.Cos_Lat * b.Cos_Lat) * static_cast<float>(std::cos(static_cast<double>(dlon))));
  return R4(cos_produit + R4(a.Sin_Lat * b.Sin_Lat));
}

TEST(Launch_Differential, FastLaunchMatchesTheLiteralOneInCrowdedWorlds) {
  int on_the_edge = 0;  // tests whose Sum_Produit is exactly a blast's least
  std::ptrdiff_t destroyed = 0;
  std::ptrdiff_t standing = 0;
  for (std::uint32_t seed = 1; seed <= 150; ++seed) {
    Crowded_Maker maker(seed);
    std::vector<Gps_Coordonates_Type> places(maker.Between(0, 40));
    for (auto& place : places) place = maker.Position();
    const Table table = Make_Table(places);
    std::vector<std::size_t> all(places.size());
    std::iota(all.begin(), all.end(), 0);
    Wopr_Manager literal;
    std::vector<Missile_Type> fired(maker.Between(1, 25));
    for (auto& missile : fired) missile = maker.Fired();
    literal.Append(Wopr("A", maker.Position(), Cities(table, all), fired));
    for (int w = maker.Between(1, 5); w > 0; --w) {
      std::vector<Missile_Type> missiles(maker.Between(0, 500));
      for (auto& missile : missiles) missile = Missile(1.0, maker.Position(), maker.Position());
      literal.Append(
          Wopr(maker.Chance(0.1) ? "A" : "B", maker.Position(), Cities(table, all), missiles));
    }
    for (const Missile_Type& blast : fired) {
      const Blast_Threshold threshold(Prepare_Point(blast.Target), Launch_Steps::Radius_Of(blast));
      for (std::size_t w = 1; w < literal.size(); ++w) {
        for (const Missile_Type& other : literal[w].Missiles) {
          on_the_edge += Sum_Produit(threshold.Center(), Prepare_Point(other.Position)) ==
                         threshold.Least_Sum();
        }
      }
    }
    Wopr_Manager fast = literal;
    for (int round = 0; round < 2; ++round) {
      const Outcome expected = Launched(literal, Name("A"), Launch_Method::Literal);
      const Outcome actual = Launched(fast, Name("A"), Launch_Method::Fast);
      ASSERT_EQ(actual.failure, "") << "seed " << seed;
      ASSERT_EQ(actual.lines, expected.lines) << "seed " << seed;
      ASSERT_EQ(Difference(fast, literal), "") << "seed " << seed;
      destroyed +=
          std::count(expected.lines.begin(), expected.lines.end(), "Others missile destroyed");
    }
    for (std::size_t w = 0; w < literal.size(); ++w) {
      standing += static_cast<std::ptrdiff_t>(literal[w].Missiles.size());
    }
  }
  // Blasts reached many missiles and left many standing; many tests fell
  // exactly on a blast's edge.
  EXPECT_GT(on_the_edge, 1000);
  EXPECT_GT(destroyed, 10'000);
  EXPECT_GT(standing, 1000);
}

// The margin of the blast index: on positions at the edges of blasts, the
// poles and the ±180° line, Sum_Produit stays within the error the margin was
// derived from (1.664e-4) of the dot product of the two unit vectors, so every
// point a blast reaches lies in the cap the index searches, and every point
// within Sure_Chord of its centre, as the indexes measure it (float vectors,
// the centre in double or in float), is reached.
TEST(Blast_Index, SumProduitStaysWithinTheMarginOfTheDotProduct) {
  Crowded_Maker maker(5);
  double worst = 0.0;
  std::size_t sure = 0;
  const auto stored = [](const std::array<double, 3>& exact) {
    return std::array<float, 3>{static_cast<float>(exact[0]), static_cast<float>(exact[1]),
                                static_cast<float>(exact[2])};
  };
  for (int i = 0; i < 300'000; ++i) {
    if (i % 1000 == 0) maker = Crowded_Maker(static_cast<std::uint32_t>(i));
    const Missile_Type fired = maker.Fired();
    const Blast_Point center = Prepare_Point(fired.Target);
    const Blast_Point point = Prepare_Point(maker.Position());
    const std::array<double, 3> c = Sphere_Point(center);
    const std::array<double, 3> u = Sphere_Point(point);
    const double dot = c[0] * u[0] + c[1] * u[1] + c[2] * u[2];
    worst = std::max(worst, std::fabs(static_cast<double>(Sum_Produit(center, point)) - dot));
    const Blast_Threshold blast(center, Launch_Steps::Radius_Of(fired));
    if (blast.Reaches(point)) {
      ASSERT_GE(dot, Least_Dot(blast.Least_Sum()));
    }
    const std::array<float, 3> v = stored(u);
    const std::array<float, 3> cf = stored(c);
    double d = 0.0;
    float df = 0.0F;
    for (int axis = 0; axis < 3; ++axis) {
      const double delta = static_cast<double>(v[axis]) - c[axis];
      d += delta * delta;
      const float delta_f = v[axis] - cf[axis];
      df += delta_f * delta_f;
    }
    const double sure_chord = Sure_Chord(blast.Least_Sum());
    if (d <= sure_chord || df <= static_cast<float>(sure_chord)) {
      ++sure;
      ASSERT_TRUE(blast.Reaches(point)) << i;
    }
  }
  EXPECT_GT(sure, 10'000U);
  EXPECT_LE(worst, 1.664e-4);
  EXPECT_LT(1.664e-4, Sum_Margin);
}

// Points taken out come back with Stand_Again, also after the tree was built
// again without them (blasts that keep meeting taken-out points rebuild it),
// and a blast reaches exactly the points standing.
TEST(Blast_Index, PointsStandingAgainAreReachedAgain) {
  std::vector<Blast_Point> points;
  for (int i = 0; i < 100; ++i) {
    points.push_back(Prepare_Point(At(10.0F + 0.001F * static_cast<float>(i), 20.0F)));
  }
  points.push_back(Prepare_Point(At(-120.0F, -40.0F)));  // far away, never reached
  Blast_Index index(points, 0, Blast_Index::Search::Always);
  const Blast_Threshold blast(Prepare_Point(At(10.05F, 20.0F)), 100.0F);
  const auto reached = [&] {
    std::vector<std::uint32_t> places;
    index.Blast(blast, [&](std::uint32_t place) { places.push_back(place); });
    std::sort(places.begin(), places.end());
    return places;
  };
  const std::vector<std::uint32_t> first = reached();
  ASSERT_EQ(first.size(), 100U);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(reached().empty());  // rebuilt on the way
  for (const std::uint32_t place : {first[3], first[70]}) index.Stand_Again(place);
  index.Stand_Again(first[3]);  // twice changes nothing
  EXPECT_EQ(reached(), (std::vector<std::uint32_t>{first[3], first[70]}));
  EXPECT_TRUE(reached().empty());
}

// A list's length, and the share of it lost.
struct Loss_Case {
  std::uint32_t list;
  double lost;
};

// Distinct places of a list of `list`, a share `lost` of them (rounded up),
// in random order.
std::vector<std::uint32_t> Random_Losses(std::uint32_t list, double lost, std::mt19937& random) {
  std::vector<std::uint32_t> all(list);
  std::iota(all.begin(), all.end(), 0U);
  std::shuffle(all.begin(), all.end(), random);
  all.resize(static_cast<std::size_t>(std::ceil(lost * list)));
  return all;
}

// The places a list lost, put in order by marking them, against sorting them:
// lists of every length, losses from a few to all, marks exactly as long as
// the list needs or longer.
TEST(Launch_Steps, PlacesLostComeInOrderAsSortingPutsThem) {
  std::mt19937 random(5);
  const Loss_Case cases[] = {{1, 1.0},     {63, 1.0},      {64, 1.0},        {65, 1.0},
                             {200, 0.4},   {1'000, 0.07},  {1'000, 0.9},     {4'097, 0.02},
                             {4'096, 1.0}, {100'000, 0.3}, {100'000, 0.0007}};
  for (const auto& one : cases) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::uint32_t> places = Random_Losses(one.list, one.lost, random);
      std::vector<std::uint32_t> sorted = places;
      std::sort(sorted.begin(), sorted.end());
      std::vector<std::uint64_t> marks((one.list + 63) / 64 + round % 3, 0);
      Launch_Steps::In_Order(places, marks);
      ASSERT_EQ(places, sorted) << one.list << " " << one.lost;
      EXPECT_TRUE(std::all_of(marks.begin(), marks.end(), [](std::uint64_t w) { return w == 0; }));
    }
  }
}

// The places standing after losses, the first ones that fit, come as the
// walk along the sorted losses gives them: lists around a word's edges, no
// loss, every loss, and captures cut short by a full list.
TEST(Launch_Steps, StandingPlacesAreTheFirstNotLost) {
  std::mt19937 random(11);
  const Loss_Case cases[] = {{0, 0.0},      {1, 0.0},     {1, 1.0},         {63, 0.5},
                             {64, 0.0},     {65, 0.98},   {100, 0.5},       {128, 1.0},
                             {1'000, 0.07}, {4'097, 0.3}, {100'000, 0.0007}};
  std::vector<std::uint64_t> marks;  // kept from case to case, as in a launch
  for (const auto& one : cases) {
    for (int round = 0; round < 20; ++round) {
      const std::vector<std::uint32_t> lost = Random_Losses(one.list, one.lost, random);
      const std::size_t standing = one.list - lost.size();
      // All that stand, or fewer when the launcher's list is nearly full.
      const std::size_t count = round % 2 == 0 ? standing : standing / 3;
      std::vector<std::uint32_t> sorted = lost;
      std::sort(sorted.begin(), sorted.end());
      std::vector<std::uint32_t> expected;
      std::size_t k = 0;
      for (std::uint32_t j = 0; expected.size() < count; ++j) {
        if (k < sorted.size() && sorted[k] == j) {
          ++k;
        } else {
          expected.push_back(j);
        }
      }
      std::vector<std::uint32_t> got = {7};  // appended to, not replaced
      got.reserve(count + 1);
      Launch_Steps::Standing_Places(lost, one.list, count, marks, got);
      expected.insert(expected.begin(), 7);
      ASSERT_EQ(got, expected) << one.list << " " << one.lost << " " << count;
      EXPECT_TRUE(std::all_of(marks.begin(), marks.end(), [](std::uint64_t w) { return w == 0; }));
    }
  }
}

// The threshold is searched in a table of P made once; the same search with
// each P computed as the blast test computes it is the oracle.
TEST(Blast_Threshold, LeastSumIsThatOfTheWholeSearch) {
  auto inside = [](int k, float radius) {
    const float sum = static_cast<float>(k) / 10000.0F;
    const float p = static_cast<float>(std::acos(static_cast<double>(sum))) * 60.0F;
    return !(p - radius > 0.0F);
  };
  auto least_sum = [&](float radius) {
    if (!inside(10'000, radius)) return std::numeric_limits<float>::infinity();
    if (inside(-10'000, radius)) return -std::numeric_limits<float>::infinity();
    int outside = -10'000;
    int in = 10'000;
    while (in - outside > 1) {
      const int middle = outside + (in - outside) / 2;
      (inside(middle, radius) ? in : outside) = middle;
    }
    return static_cast<float>(in) / 10000.0F;
  };
  std::vector<float> radii = {0.0F,
                              -0.0F,
                              -1.0F,
                              1e-30F,
                              1e-3F,
                              1.0F,
                              60.0F,
                              188.0F,
                              188.4F,
                              188.49F,
                              188.5F,
                              189.0F,
                              1e6F,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN()};
  std::mt19937 random(5);
  for (int i = 0; i < 100'000; ++i) {
    switch (i % 3) {
      case 0:  // any radius a charge gives
        radii.push_back(std::uniform_real_distribution<float>(0.0F, 200.0F)(random));
        break;
      case 1: {  // a radius whose sum falls on a step of the test, and its neighbours
        const int k = std::uniform_int_distribution<int>(-10'000, 10'000)(random);
        const float radius = static_cast<float>(std::acos(k / 10000.0) * 60.0);
        radii.push_back(std::nextafter(radius, 0.0F));
        radii.push_back(radius);
        radii.push_back(std::nextafter(radius, 1000.0F));
        break;
      }
      default:  // the small charges, where steps are widest apart
        radii.push_back(std::uniform_real_distribution<float>(0.0F, 0.5F)(random));
    }
  }
  for (const float radius : radii) {
    const Blast_Threshold blast(Prepare_Point(At(1.0F, 2.0F)), radius);
    ASSERT_EQ(blast.Least_Sum(), least_sum(radius)) << "radius " << radius;
  }
}

TEST(Blast_Threshold, SameVerdictAsTheBlastTest) {
  World_Maker maker(99);
  for (int i = 0; i < 200'000; ++i) {
    const Gps_Coordonates_Type center = maker.Position();
    const Gps_Coordonates_Type point = maker.Chance(0.1) ? center : maker.Position();
    const float radius = static_cast<float>(maker.Charge() / 60.0);
    const Blast_Threshold blast(Prepare_Point(center), radius);
    ASSERT_EQ(blast.Reaches(Prepare_Point(point)), Is_In(center, point, radius))
        << Image(center) << " / " << Image(point) << " radius " << radius;
  }
}

}  // namespace
}  // namespace Kalvern::Database
