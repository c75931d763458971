// What one session works with: its connection, the shared world and its
// login name. The connection and the login name are the session's own; the
// world is shared by every session (the database takes its own lock, the
// city table is read-only, the registry serialises its file accesses).
#pragma once

#include <cstdint>

#include "byte_stream.hpp"
#include "city_list.hpp"
#include "fixed_text.hpp"
#include "impact.hpp"
#include "records.hpp"
#include "sgbd.hpp"
#include "user_manager.hpp"

namespace Kalvern::Tolmane {

struct Shared_World {
  Database::Sgbd_Type& Sgbd;
  // Every loaded city; each new WOPR gets a copy sharing the records.
  const Nation_Manager& All_Populations;
  User_Manager& Users;
};

struct Session_Context {
  Byte_Source& In;
  Byte_Sink& Out;
  const Shared_World& World;
  Name_Text Logname = Blanks<32>();
};

// Queues one Boolean of an answer (flushing is the caller's, once per answer).
void Put_Boolean(Byte_Sink& out, bool value);

// True when the blast test can take both the missile's positions. A record
// standing at any other position (Kalvern::Blast_Testable false) would make
// every later launch that reaches it fail, for every player, until the server
// restarts: such records are refused at the door.
using Kalvern::Blast_Testable;
bool Blast_Testable(const Missile_Type& missile);

}  // namespace Kalvern::Tolmane
