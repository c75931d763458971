#include "tools/load/answer_checks.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace Kalvern::Load {
namespace {

std::string Key_Of(const Nation_Type& nation) {
  std::string key(View(nation.Name));
  key += '|';
  key += std::to_string(nation.Population);
  return key;
}

bool Same_City(const Nation_Type& left, const Nation_Type& right) {
  return left.Population == right.Population && left.Position == right.Position &&
         View(left.Name) == View(right.Name);
}

// Whether the list is a subsequence of the table, read forward or backward:
// matching each city to the first fitting one left in the table is exact.
bool Follows_Table(const Nation_Manager::Block& table, const Nation_Manager& nations,
                   bool forward) {
  std::size_t left = table.size();
  bool follows = true;
  nations.For_Each([&](const Nation_Type& nation) {
    while (follows && left > 0) {
      const Nation_Type& city = forward ? table[table.size() - left] : table[left - 1];
      --left;
      if (Same_City(city, nation)) return;
    }
    follows = false;
  });
  return follows;
}

}  // namespace

bool Inside(const Play_Area& area, const Gps_Coordonates_Type& position) {
  try {
    const float longitude = Longitude(position.Long);
    const float latitude = Latitude(position.Lat);
    return longitude >= area.West && longitude <= area.East && latitude >= area.South &&
           latitude <= area.North;
  } catch (const Range_Error&) {
    return false;
  }
}

std::string Check_Load_Missile(const Play_Area& area, const Missile_Type& missile) {
  if (missile.Active != 1) return "a missile with Active " + std::to_string(missile.Active);
  if (std::find(std::begin(Load_Charges), std::end(Load_Charges), missile.Charge) ==
      std::end(Load_Charges)) {
    return "a missile of charge " + std::to_string(missile.Charge) + " that no client armed";
  }
  if (!Inside(area, missile.Position) || !Inside(area, missile.Target)) {
    return "a missile outside the play area: " + Image(missile.Position) + " -> " +
           Image(missile.Target);
  }
  return {};
}

City_Table::City_Table(std::shared_ptr<const Nation_Manager::Block> cities)
    : cities_(std::move(cities)) {
  for (std::size_t i = 0; i < cities_->size(); ++i) index_.emplace(Key_Of((*cities_)[i]), i);
}

// Every list a WOPR_GET answers is checked: a walk along the table settles
// the lists the game makes without a lookup or an allocation per city.
std::string City_Table::Check(const Nation_Manager& nations) const {
  if (nations.size() <= cities_->size() &&
      (Follows_Table(*cities_, nations, true) || Follows_Table(*cities_, nations, false))) {
    return {};
  }
  return Check_By_Index(nations);
}

std::string City_Table::Check_By_Index(const Nation_Manager& nations) const {
  if (nations.size() > cities_->size()) {
    return "a city list of " + std::to_string(nations.size()) + " cities, more than the " +
           std::to_string(cities_->size()) + " loaded";
  }
  // The table positions of each listed city, in list order.
  std::vector<std::vector<std::size_t>> places;
  places.reserve(nations.size());
  std::string fault;
  nations.For_Each([&](const Nation_Type& nation) {
    if (!fault.empty()) return;
    std::vector<std::size_t> found;
    const auto [first, last] = index_.equal_range(Key_Of(nation));
    for (auto it = first; it != last; ++it) {
      if ((*cities_)[it->second].Position == nation.Position) found.push_back(it->second);
    }
    if (found.empty()) {
      fault = "a city that is not in the table: " + std::string(Trimmed(nation.Name));
      return;
    }
    std::sort(found.begin(), found.end());
    places.push_back(std::move(found));
  });
  if (!fault.empty()) return fault;
  // Greedy matching decides whether the list is a subsequence of the table.
  const auto in_order = [&](bool forward) {
    std::optional<std::size_t> previous;
    for (const std::vector<std::size_t>& found : places) {
      std::optional<std::size_t> pick;
      if (forward) {
        const auto it =
            previous ? std::upper_bound(found.begin(), found.end(), *previous) : found.begin();
        if (it != found.end()) pick = *it;
      } else {
        const auto it =
            previous ? std::lower_bound(found.begin(), found.end(), *previous) : found.end();
        if (it != found.begin()) pick = *std::prev(it);
      }
      if (!pick) return false;
      previous = pick;
    }
    return true;
  };
  if (!in_order(true) && !in_order(false)) {
    return "a city list that is neither in the table's order nor in its reverse";
  }
  return {};
}

}  // namespace Kalvern::Load
