// The loader of the world's large cities: reads the comma-separated cities
// file once at start-up and keeps, in file order, the cities of more than
// 270000 inhabitants while each side of the prime meridian stays within its
// population budget.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/city_list.hpp"

namespace Kalvern::Tolmane {

inline constexpr std::int64_t Population_Threshold = 270'000;
inline constexpr std::int64_t Side_Budget = 3'499'999'999;

struct Population_Load {
  // The kept cities, shared read-only by every WOPR's city list.
  std::shared_ptr<const Nation_Manager::Block> Cities;
  std::int64_t Error_Count = 0;  // rejected lines
  std::int64_t East_Total = 0;   // populations counted on each side, kept or not
  std::int64_t West_Total = 0;
};

// Loads `Filename` and prints its progress lines ("Open File ...", "reading
// File ...", "Error Count = ", "Length = "). A malformed line is counted and
// skipped, cheaply: no allocation and no exception per line. Throws
// File_Error when the file cannot be opened or read, and Length_Error for a
// name longer than 200 characters whose excess is not blank.
Population_Load Initialize_Populations(const std::string& Filename = "data/worldcitiespop.txt");

}  // namespace Kalvern::Tolmane
