// The missile ordering of the database and the sort that uses it.
//
// Intended quirk: "<" never holds, so the heap sort below is a fixed
// rearrangement of positions that depends only on the length. Clients see
// enemy missiles in that order; keep it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kalvern.hpp"

namespace Kalvern::Database {

// No missile orders before another.
bool operator<(const Missile_Type& left, const Missile_Type& right);

namespace Sorting_Vector {

// Heap sort by "<" in place, with a sift that always descends to a leaf.
void Sort(Weapon_Manager& missiles);

// Where Sort takes the element that ends at `position` (both 0-based) in a
// list of `length` elements. O(1); same result as Sort because the
// rearrangement does not depend on the values.
std::size_t Source_Of(std::size_t length, std::size_t position);

}  // namespace Sorting_Vector

}  // namespace Kalvern::Database
