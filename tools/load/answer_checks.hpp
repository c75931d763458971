// What the game allows a fetched record to hold, checked by load clients on
// every answer. A check returns an empty text when the record is allowed, or
// says what is wrong with it. Thread safe: the checks only read.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/kalvern.hpp"

namespace Kalvern::Load {

// The box of decimal degrees where load clients place their WOPRs and aim
// their missiles, and the charges they arm: every missile a server hands out
// during a load run must look like one of these.
struct Play_Area {
  float West = -10.0F;
  float East = 30.0F;
  float South = 35.0F;
  float North = 60.0F;
};
inline constexpr double Load_Charges[] = {30.0, 60.0, 120.0};

bool Inside(const Play_Area& area, const Gps_Coordonates_Type& position);
std::string Check_Load_Missile(const Play_Area& area, const Missile_Type& missile);

// The server's table of cities, in load order. A WOPR's city list is always
// the table, or a part of it, in the table's order or in the reverse order:
// blasts only remove cities and reverse the survivors.
class City_Table {
 public:
  explicit City_Table(std::shared_ptr<const Nation_Manager::Block> cities);
  std::size_t size() const { return cities_->size(); }
  std::string Check(const Nation_Manager& nations) const;
  // The same verdict through the index of names, without the walk along the
  // table that settles the usual lists first (what Check says on a fault).
  std::string Check_By_Index(const Nation_Manager& nations) const;

 private:
  std::shared_ptr<const Nation_Manager::Block> cities_;
  // City name and population to the positions in the table holding them.
  std::unordered_multimap<std::string, std::size_t> index_;
};

}  // namespace Kalvern::Load
