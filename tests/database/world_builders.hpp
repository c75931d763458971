// Small builders for test worlds: names, positions, cities, missiles, WOPRs,
// and exact comparison of registries.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/kalvern-database.hpp"

namespace Kalvern::Database::Testing {

inline Name_Text Name(std::string_view text) {
  return To_Text<32>(text);
}

// Decimal degrees, longitude first.
inline Gps_Coordonates_Type At(float longitude, float latitude) {
  return To_Gps(longitude, latitude);
}

// A position that Latitude refuses.
Gps_Coordonates_Type Out_Of_Range();

using Table = std::shared_ptr<const Nation_Manager::Block>;
// A shared city table, one city per position, populations 1, 2, ...
Table Make_Table(const std::vector<Gps_Coordonates_Type>& positions);
// The list of the table's cities at the given indices, in that order.
Nation_Manager Cities(const Table& table, const std::vector<std::size_t>& indices);

Missile_Type Missile(double charge, const Gps_Coordonates_Type& position,
                     const Gps_Coordonates_Type& target);
Wopr_Type Wopr(std::string_view name, const Gps_Coordonates_Type& position,
               const Nation_Manager& nations, const std::vector<Missile_Type>& missiles = {},
               double charge = 900.0);

// The populations of a list in its order (cities are told apart by them here).
std::vector<std::int64_t> Populations(const Nation_Manager& nations);
// The trimmed owner names in registry order.
std::vector<std::string> Owners(const Wopr_Manager& woprs);

// Every field compared exactly (floats by their bits, cities by identity and
// order, missiles field by field). Empty when equal, else what differs.
std::string Difference(const Wopr_Type& left, const Wopr_Type& right);
std::string Difference(const Wopr_Manager& left, const Wopr_Manager& right);

// The lines Is_In prints when it fails on these positions.
std::vector<std::string> Blast_Failure_Lines(const Gps_Coordonates_Type& center,
                                             const Gps_Coordonates_Type& point, float radius);

}  // namespace Kalvern::Database::Testing
