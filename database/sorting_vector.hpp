// The missile ordering of the database and the sort that uses it.
//
// Intended quirk: "<" never holds, so the heap sort below is a fixed
// rearrangement of positions that depends only on the length. Clients see
// enemy missiles in that order; keep it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/kalvern.hpp"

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

// Source_Of(length, p) for p = first, first + 1, ... in turn: a few bit
// operations each, no search and no division (Get_Enemy asks 40,000 in a row
// under the database lock).
class Sources {
 public:
  Sources(std::size_t length, std::size_t first);
  // The source of the next position; call at most length - first times.
  std::size_t Next();

 private:
  std::size_t n_;
  std::size_t p_;     // the next position, 1-based
  std::size_t m_;     // the built position that ends at p_
  std::size_t tail_;  // from this position on, m_ = 2^(n - p)
  int n_width_;
};

}  // namespace Sorting_Vector

}  // namespace Kalvern::Database
