// The game commands of a session's command loop: arming a missile, launching
// every armed missile, and fetching the other players' missiles. Each reads
// what it needs, makes exactly one call to the world database, and sends its
// answer in one flush, after the database lock has been released.
#pragma once

#include "server/session_context.hpp"

namespace Kalvern::Tolmane {

// Reads a missile; answers the Boolean of Add_Missile.
void Missile_Create_Command(Session_Context& session);
// Answers true first, then launches, between its two lines.
void Launch_All_Command(Session_Context& session);
// Answers false alone, or true and the list of enemy missiles.
void Enemy_Get_Command(Session_Context& session);

}  // namespace Kalvern::Tolmane
