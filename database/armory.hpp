// Arming a WOPR and gathering the missiles of the other players. Not thread
// safe: the database lock guards the registry.
#pragma once

#include <cstddef>

#include "core/kalvern.hpp"
#include "database/wopr_manager.hpp"

namespace Kalvern::Database {

// Get_Enemy answers at most this many missiles.
inline constexpr std::size_t Max_Enemies = 40'000;

enum class Arm_Outcome {
  No_Wopr,   // `name` has no WOPR; nothing changed
  Armed,     // the missile was appended and paid for
  Not_Paid,  // the charge did not allow it: the missile was dropped
  No_Room,   // it would have been armed, but `room` was false; nothing changed
};

// Arms the first WOPR of `name` with a copy of `missile` when its charge stays
// above 0.0 and `room` allows one more missile, and moves that WOPR to the
// end of the registry (not when there was no room). A refused arming that
// fails (missile list full, charge beyond the largest double) throws
// Range_Error and leaves the registry unchanged.
Arm_Outcome Arm(Wopr_Manager& woprs, const Name_Text& name, const Missile_Type& missile,
                bool room = true);

// The missiles of every WOPR not owned by `name`, in registry order, rearranged
// by Sorting_Vector.Sort and cut to Max_Enemies. Copies only what it answers.
// Never fails: beyond Weapon_Manager::Max_Length gathered missiles it still
// answers the first Max_Enemies of the rearrangement.
void Gather_Enemies(const Wopr_Manager& woprs, const Name_Text& name, Weapon_Manager& enemies);

// The same, step by step: gathers every missile and sorts the whole list.
// Kept as the reference for Gather_Enemies; throws Range_Error beyond
// Weapon_Manager::Max_Length gathered missiles, where no list can hold them.
void Gather_Enemies_Literal(const Wopr_Manager& woprs, const Name_Text& name,
                            Weapon_Manager& enemies);

}  // namespace Kalvern::Database
