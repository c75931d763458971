// What the player's client works out from the records the server sends:
// which cities a blast would reach (by the server's own blast test, since
// the blast distance is not a great-circle distance), city lookup by name,
// and what a launch changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kalvern.hpp"

namespace Kalvern::Client {

// A missile's charge when the player gives none: a blast radius of 1.0,
// just above the smallest non-zero distance the blast test can tell apart.
inline constexpr double Default_Charge = 60.0;

// Whether `point` is inside the blast of `charge` at `center`; nothing when
// either position lies outside the ranges (a record from a careless peer),
// where the server's test would fail.
std::optional<bool> In_Blast(const Gps_Coordonates_Type& center, const Gps_Coordonates_Type& point,
                             double charge);

struct Blast_Reach {
  std::vector<const Nation_Type*> Cities;  // into the list passed, in its order
  std::int64_t Population = 0;
};

// The cities of `cities` a blast of `charge` at `center` would remove.
Blast_Reach Reach_Of(const Nation_Manager& cities, const Gps_Coordonates_Type& center,
                     double charge);

std::int64_t Total_Population(const Nation_Manager& cities);

struct City_Match {
  const Nation_Type* City = nullptr;     // the most populous of the name, if any
  std::size_t Same_Name = 0;             // how many cities bear the name
  std::vector<std::string> Suggestions;  // names starting like it, when none matched
};

// Lookup among the surviving cities, letter case and accents optional.
City_Match Find_City(const Nation_Manager& cities, std::string_view name);

// A WOPR before and after its launch.
struct Launch_Outcome {
  std::size_t Missiles_Fired = 0;
  std::vector<Nation_Type> Cities_Lost;  // in the order of the list before
  std::int64_t Population_Lost = 0;
  std::int64_t Woprs_Destroyed = 0;
  std::int64_t Missiles_Destroyed = 0;
  std::int64_t Missiles_Captured = 0;
  double Charge_Before = 0.0;
  double Charge_After = 0.0;
  std::size_t Armed_After = 0;  // the captured missiles, now armed
};

Launch_Outcome Compare(const Wopr_Type& before, const Wopr_Type& after);

// A city's name for display: trimmed, valid UTF-8.
std::string City_Name(const Nation_Type& city);

}  // namespace Kalvern::Client
