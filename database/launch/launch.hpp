// Launch resolution: the user's WOPR fires every armed missile; each blast
// removes the cities it covers from every WOPR, destroys the other players'
// missiles and WOPRs inside it, and the launcher captures what those WOPRs
// held. Not thread safe: the database lock guards the registry.
#pragma once

#include "core/kalvern.hpp"
#include "database/launch/city_index.hpp"
#include "database/launch/missile_index.hpp"
#include "database/wopr_manager.hpp"

namespace Kalvern::Database {

enum class Launch_Method {
  // Same registry, lines and failures as Literal, computing each distinct
  // blast verdict once; takes the literal path when a failure could occur.
  Fast,
  // The steps one by one, one blast test per city, missile and WOPR: the
  // reference the fast launch is checked against.
  Literal,
};

// Fires every missile of the first WOPR of `name`. Prints its progress; on a
// failure prints the failure lines, puts the launcher back at the end of the
// registry and rethrows. `index`, kept with the registry from one launch to
// the next, is brought up to date with what the launch changed (without it,
// a fast launch indexes every missile of the world for itself). So is
// `cities`, kept likewise, which may leave the lists it holds to be brought up
// to date when read (City_Index::Bring_Up_To_Date); without it every list is
// up to date after the launch.
void Launch(Wopr_Manager& woprs, const Name_Text& name, Launch_Method method = Launch_Method::Fast,
            Missile_Index* index = nullptr, City_Index* cities = nullptr);

}  // namespace Kalvern::Database
