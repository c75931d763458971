/*
 * Works on records as the server sends them. Blast tests use the server's own Is_In and
 * Blast_Radius, and each position is first checked with Blast_Testable. Population sums saturate
 * instead of wrapping. Name lookup compares folded search keys and offers suggestions when nothing
 * matches. Compare treats the city lists before and after a launch as multisets keyed on whole
 * records. Blast_Reach and City_Match hold pointers into the list they were given, so that list
 * must outlive them.
 */
#include "client/game_view.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "client/text_format.hpp"

namespace Kalvern::Client {
namespace {

// Identity of a city record across two copies of a list: every field.
std::string Key_Of(const Nation_Type& city) {
  // Name bytes come first, then the raw bytes of Position and Population, so floating values
  // compare bitwise: 0.0 and -0.0 give different keys.
  std::string key(View(city.Name));
  char raw[sizeof city.Position + sizeof city.Population];
  std::memcpy(raw, &city.Position, sizeof city.Position);
  std::memcpy(raw + sizeof city.Position, &city.Population, sizeof city.Population);
  key.append(raw, sizeof raw);
  return key;
}

// Populations come from the peer; a sum never wraps round.
std::int64_t Add(std::int64_t total, std::int64_t population) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(total, population, &sum)) {
    // Overflow needs both operands of the same sign, so the sign of `population` tells the
    // direction: INT64_MAX - 5 plus 10 gives INT64_MAX.
    return population < 0 ? INT64_MIN : INT64_MAX;
  }
  return sum;
}

}  // namespace

std::optional<bool> In_Blast(const Gps_Coordonates_Type& center, const Gps_Coordonates_Type& point,
                             double charge) {
  // Checked first so that the blast test never takes its failure path,
  // which would print its working values on our standard output.
  if (!Blast_Testable(center) || !Blast_Testable(point)) return std::nullopt;
  return Is_In(center, point, Blast_Radius(charge));
}

Blast_Reach Reach_Of(const Nation_Manager& cities, const Gps_Coordonates_Type& center,
                     double charge) {
  Blast_Reach reach;
  // An untestable centre yields an empty reach with population 0, unlike In_Blast, which answers
  // nothing.
  if (!Blast_Testable(center)) return reach;
  // Worked out once for the whole walk over the list.
  const float radius = Blast_Radius(charge);
  cities.For_Each([&](const Nation_Type& city) {
    // A city with an untestable position is skipped without a word.
    if (Blast_Testable(city.Position) && Is_In(center, city.Position, radius)) {
      reach.Cities.push_back(&city);
      reach.Population = Add(reach.Population, city.Population);
    }
  });
  return reach;
}

std::int64_t Total_Population(const Nation_Manager& cities) {
  std::int64_t total = 0;
  cities.For_Each([&](const Nation_Type& city) { total = Add(total, city.Population); });
  return total;
}

std::string City_Name(const Nation_Type& city) {
  return Display_Text(Trimmed(city.Name));
}

City_Match Find_City(const Nation_Manager& cities, std::string_view name) {
  // Folded once; each city's name is folded in the same way, so both sides compare alike.
  const std::string wanted = Search_Key(name);
  City_Match match;
  std::vector<const Nation_Type*> similar;
  cities.For_Each([&](const Nation_Type& city) {
    // A name kept in Latin-1 is found as the player sees it, accents optional.
    const std::string folded = Search_Key(Trimmed(city.Name));
    if (folded == wanted) {
      ++match.Same_Name;
      // The comparison is strict, so among equally populous cities of the name the first in the
      // list is kept.
      if (match.City == nullptr || city.Population > match.City->Population) match.City = &city;
    } else if (!wanted.empty() && folded.starts_with(wanted.substr(0, 3))) {
      similar.push_back(&city);
    }
  });
  if (match.City == nullptr) {
    // Most populous first; std::sort is not stable, so cities of equal population come in no set
    // order.
    std::sort(similar.begin(), similar.end(), [](const Nation_Type* a, const Nation_Type* b) {
      return a->Population > b->Population;
    });
    for (const Nation_Type* city : similar) {
      const std::string shown = City_Name(*city);
      // Several cities can share a displayed name, so each name is offered once.
      if (std::find(match.Suggestions.begin(), match.Suggestions.end(), shown) ==
          match.Suggestions.end()) {
        match.Suggestions.push_back(shown);
      }
      // At most five suggestions.
      if (match.Suggestions.size() == 5) break;
    }
  }
  return match;
}

Launch_Outcome Compare(const Wopr_Type& before, const Wopr_Type& after) {
  Launch_Outcome outcome;
  outcome.Missiles_Fired = before.Missiles.size();
  // Blasts reorder the survivors, so the lists are compared as multisets.
  std::unordered_map<std::string, std::size_t> left;
  // Counts every record of the list after the launch.
  after.Nations.For_Each([&](const Nation_Type& city) { ++left[Key_Of(city)]; });
  before.Nations.For_Each([&](const Nation_Type& city) {
    const auto found = left.find(Key_Of(city));
    // Each match uses up one copy, so two identical cities before and one after count as one city
    // lost.
    if (found != left.end() && found->second > 0) {
      --found->second;
    } else {
      outcome.Cities_Lost.push_back(city);
      outcome.Population_Lost = Add(outcome.Population_Lost, city.Population);
    }
  });
  // The first operand is widened to a signed 64-bit value before subtracting, so a counter that
  // went down gives a negative difference.
  outcome.Woprs_Destroyed =
      static_cast<std::int64_t>(after.Destroyed_Woprs) - before.Destroyed_Woprs;
  outcome.Missiles_Destroyed =
      static_cast<std::int64_t>(after.Destroyed_Missiles) - before.Destroyed_Missiles;
  outcome.Missiles_Captured =
      static_cast<std::int64_t>(after.Captured_Missiles) - before.Captured_Missiles;
  outcome.Charge_Before = before.Charge;
  outcome.Charge_After = after.Charge;
  // Missiles armed on the WOPR after the launch.
  outcome.Armed_After = after.Missiles.size();
  return outcome;
}

}  // namespace Kalvern::Client
