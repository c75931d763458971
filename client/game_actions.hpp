// The player's actions on one connection, each returning what happened as
// data: the terminal's commands and the web page's API render the same
// results in their own ways. Failures are Client_Errors.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "client/connection.hpp"
#include "client/game_view.hpp"
#include "client/position_parser.hpp"

namespace Kalvern::Client {

// The player's WOPR, or Client_Error (kind No_Wopr) when there is none.
Wopr_Type Need_Wopr(Connection& connection);

// Registers a WOPR for `user` at `position` (the record's default when
// empty) and returns it as the server made it. Refuses when the player
// already has one: the server would register a second that every lookup misses.
Wopr_Type Create_Wopr(Connection& connection, const std::string& user, const std::string& position);

// Refuses (kind Usage) a charge that is not a number above 0.
void Check_Charge_Value(double charge);

// Refuses a charge the server would drop: not above 0, or not leaving the
// WOPR some charge (the server still answers true then).
void Check_Charge(double charge, const Wopr_Type& wopr);

// Arms a missile of `charge` aimed at `target`, standing at `stand`, on the
// WOPR `before` (as just fetched); returns the WOPR after.
Wopr_Type Arm_Missile(Connection& connection, const Wopr_Type& before,
                      const Gps_Coordonates_Type& target, double charge,
                      const Gps_Coordonates_Type& stand);

struct Launch_Report {
  std::size_t Fired = 0;
  std::optional<Wopr_Type> After;  // nothing when another player's blast destroyed it
  Launch_Outcome Outcome;          // meaningful when After holds a WOPR
};

// Fires every armed missile of the player's WOPR.
Launch_Report Launch_Missiles(Connection& connection);
// The same from `before`, the WOPR as just fetched: the outcome is what
// changed from it.
Launch_Report Launch_Missiles(Connection& connection, const Wopr_Type& before);

}  // namespace Kalvern::Client
