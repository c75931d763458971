// The world behind one type: whatever is read through it is current, after
// any launches, and what it counts agrees with what it hands out; and the
// notes it keeps on lists, against a map.
#include "database/world.hpp"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "database/launch/list_notes.hpp"
#include "tests/database/world_builders.hpp"

namespace Kalvern::Database {
namespace {

using namespace Testing;

// WOPRs and cities packed around one point, missiles aimed into the pack.
class Pack {
 public:
  explicit Pack(std::uint32_t seed) : random_(seed) {
    std::vector<Gps_Coordonates_Type> positions;
    for (int i = 0; i < 60; ++i) positions.push_back(Near());
    table_ = Make_Table(positions);
  }

  Gps_Coordonates_Type Near() {
    std::uniform_real_distribution<float> spread(-0.5F, 0.5F);
    return At(10.0F + spread(random_), 20.0F + spread(random_));
  }

  Wopr_Type Make(std::string_view name) {
    std::vector<std::size_t> picked;
    for (std::size_t i = 0; i < table_->size(); ++i) {
      if (std::bernoulli_distribution(0.7)(random_)) picked.push_back(i);
    }
    std::vector<Missile_Type> missiles(std::uniform_int_distribution<int>(0, 6)(random_));
    for (auto& missile : missiles) {
      missile = Missile(std::uniform_real_distribution<double>(1.0, 60.0)(random_), Near(), Near());
    }
    return Wopr(name, Near(), Cities(table_, picked), missiles, 1000.0);
  }

 private:
  std::mt19937 random_;
  Table table_;
};

std::size_t City_Entries(const Wopr_Manager& woprs) {
  std::size_t entries = 0;
  for (std::size_t i = 0; i < woprs.size(); ++i) entries += woprs[i].Nations.size();
  return entries;
}

// Every read against the literal launch on a registry of its own: the
// registry, each WOPR alone, the walk, and the count of cities. Reads come
// between launches, so later launches meet lists read (and so changed).
TEST(World, EveryReadIsCurrentAfterLaunches) {
  static const char* const Owners[] = {"A", "B", "C", "D", "E"};
  std::size_t lost = 0;  // cities, over every seed
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    Pack pack(seed);
    World world;
    Wopr_Manager literal;
    for (int i = 0; i < 12; ++i) {
      Wopr_Type wopr = pack.Make(Owners[i % 5]);
      literal.Append(wopr);
      world.Add(std::move(wopr));
    }
    lost += City_Entries(literal);
    std::mt19937 random(seed);
    for (int round = 0; round < 6; ++round) {
      const Name_Text owner = Name(Owners[random() % 5]);
      {
        Line_Capture quiet;
        Launch(literal, owner, Launch_Method::Literal);
        world.Launch(owner);
      }
      const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round);
      switch (random() % 4) {
        case 0:
          ASSERT_EQ(Difference(world.Current(), literal), "") << where;
          break;
        case 1:
          for (std::size_t i = 0; i < world.size(); ++i) {
            ASSERT_EQ(Difference(world.At(i), literal[i]), "") << where << " wopr " << i;
          }
          break;
        case 2: {
          std::size_t i = 0;
          world.For_Each([&](const Wopr_Type& wopr) {
            ASSERT_EQ(Difference(wopr, literal[i]), "") << where << " wopr " << i;
            ++i;
          });
          EXPECT_EQ(i, literal.size());
          break;
        }
        default:
          break;  // nothing read: the lists lag until the next read
      }
      ASSERT_EQ(world.size(), literal.size()) << where;
      EXPECT_EQ(world.Count().cities, City_Entries(literal)) << where;
    }
    EXPECT_EQ(Difference(world.Current(), literal), "") << "seed " << seed;
    lost -= City_Entries(literal);
  }
  EXPECT_GT(lost, 1000U);  // the blasts reached cities
}

// A WOPR read out and registered again is a list of its own: counted apart,
// and filtered from then on, not from when the one it copies was.
TEST(World, ACopyReadOutAndAddedAgainCountsApart) {
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    Pack pack(seed);
    World world;
    Wopr_Manager literal;
    for (const char* owner : {"A", "B", "C"}) {
      Wopr_Type wopr = pack.Make(owner);
      literal.Append(wopr);
      world.Add(std::move(wopr));
    }
    const std::string where = "seed " + std::to_string(seed);
    for (const char* owner : {"A", "B", "C"}) {
      Line_Capture quiet;
      Launch(literal, Name(owner), Launch_Method::Literal);
      world.Launch(Name(owner));
      Wopr_Type copy = world.At(0);
      copy.Name = Name("Z");
      literal.Append(copy);
      world.Add(std::move(copy));
      ASSERT_EQ(world.Count().cities, City_Entries(literal)) << where;
    }
    {
      Line_Capture quiet;
      Launch(literal, Name("Z"), Launch_Method::Literal);
      world.Launch(Name("Z"));
    }
    EXPECT_EQ(world.Count().cities, City_Entries(literal)) << where;
    EXPECT_EQ(Difference(world.Current(), literal), "") << where;
  }
}

// Notes put, found, moved and erased at random, against a map: erasing
// keeps every other note reachable.
TEST(List_Notes, AgreeWithAMap) {
  std::mt19937_64 random(7);
  List_Notes notes;
  std::unordered_map<std::uint64_t, std::uint64_t> expected;
  std::uint64_t next = 1;
  for (int step = 0; step < 200'000; ++step) {
    const auto what = random() % 8;
    if (what < 4 || expected.empty()) {
      notes.Make_Room(1);
      ASSERT_TRUE(notes.Put(next, random()));
      expected[next] = *notes.Find(next);
      ++next;
    } else {
      // A version put earlier, most often a recent one.
      const std::uint64_t version = next - 1 - random() % std::min<std::uint64_t>(next - 1, 64);
      if (what < 6) {
        notes.Erase(version);
        expected.erase(version);
      } else if (expected.contains(version)) {
        notes.Move(version, next, step);
        expected.erase(version);
        expected[next++] = static_cast<std::uint64_t>(step);
      }
    }
    ASSERT_EQ(notes.size(), expected.size());
  }
  for (std::uint64_t version = 0; version <= next; ++version) {
    const std::uint64_t* note = notes.Find(version);
    const auto found = expected.find(version);
    ASSERT_EQ(note != nullptr, found != expected.end()) << version;
    if (note != nullptr) {
      EXPECT_EQ(*note, found->second) << version;
    }
  }
  notes.Clear();
  EXPECT_EQ(notes.size(), 0U);
  EXPECT_EQ(notes.Find(1), nullptr);
}

}  // namespace
}  // namespace Kalvern::Database
