// What one session works with: its connection, the shared world and its
// login name. The connection and the login name are the session's own; the
// world is shared by every session (the database takes its own lock, the
// city table is read-only, the registry serialises its file accesses).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/city_list.hpp"
#include "core/errors.hpp"
#include "core/fixed_text.hpp"
#include "core/impact.hpp"
#include "core/records.hpp"
#include "database/sgbd.hpp"
#include "encoding/byte_stream.hpp"
#include "server/accounts/registration_limit.hpp"
#include "server/accounts/user_manager.hpp"
#include "server/admission/address_key.hpp"
#include "server/admission/connection_server.hpp"
#include "server/admission/request_pacer.hpp"
#include "server/metrics/metrics_registry.hpp"

namespace Kalvern::Tolmane {

class Journal;

struct Shared_World {
  Database::Sgbd_Type& Sgbd;
  // Every loaded city; each new WOPR gets a copy sharing the records.
  const Nation_Manager& All_Populations;
  User_Manager& Users;
  // Counted by the sessions: logins, requests, refusals, bytes.
  Server_Metrics& Metrics;
  // With a saved world: what a request changed is kept there before the
  // request is answered.
  Journal* World_Journal = nullptr;
  // Paces every address's requests; none: no pacing.
  Request_Pacer* Pacer = nullptr;
  // Limits the new accounts of every address; none: no limit.
  Registration_Limit* Registrations = nullptr;
};

// How long a session's client may take to send what the session waits for.
struct Session_Limits {
  // The whole LOGIN (code, name and password), from the session's start.
  std::chrono::milliseconds Login_Grace{60'000};
  // The rest of a request once its command code has arrived. Between two
  // requests the session waits for ever (a player thinking).
  std::chrono::milliseconds Request_Timeout{60'000};
};

// A read that waited past the session's deadline: the session ends and its
// connection is shut down.
class Request_Time_Out : public Socket_Error {
 public:
  Request_Time_Out() : Socket_Error("the client took too long to send its request") {}
};

// The client's bytes make no request (a code past the last command, a text
// or list longer than the protocol allows): the session ends as a bad
// request. A Range_Error raised anywhere else is a fault of the server, not
// the client's.
class Bad_Request_Error : public Range_Error {
 public:
  using Range_Error::Range_Error;
};

// Decodes what the client sent with `read`, its range errors told as the
// client's.
template <class Read>
auto From_Client(Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const Bad_Request_Error&) {
    throw;
  } catch (const Range_Error& fault) {
    throw Bad_Request_Error(fault.what());
  }
}

// Sets how long the session's reads may still wait: until a time, or for
// ever (nothing). The session's connection keeps it; without one (a test
// reading from memory) reads never time out.
class Read_Clock {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  virtual void Read_Until(Deadline deadline) = 0;
  // Reads nothing for `pause`, or less once the connection is ending.
  virtual void Pause_Reading(std::chrono::steady_clock::duration pause) = 0;

 protected:
  ~Read_Clock() = default;
};

struct Session_Context {
  Byte_Source& In;
  Byte_Sink& Out;
  const Shared_World& World;
  Name_Text Logname = Blanks<32>();
  Read_Clock* Clock = nullptr;
  Session_Limits Limits{};
  // The client's address as the events log writes it.
  std::string Peer = "?";
  // The remote address the session counts against (pacing, registrations,
  // the world's shares).
  Address_Key Address{};
  // Where the session tells the server it logged in and asked; none in tests.
  Session_Activity* Activity = nullptr;
};

// The address whose share of the world the session's additions count
// against (empty without a peer: the account stands alone).
Database::Share_Key Payer_Of(const Session_Context& session);

// Queues one Boolean of an answer (flushing is the caller's, once per answer).
void Put_Boolean(Byte_Sink& out, bool value);

// Waits until what this session's last request changed is kept in the
// journal (written; synced under TOLMANE_FSYNC=always). Call before the
// answer is sent, or, `answered_before`, after an answer sent before the
// change (a launch). Throws Journal_Error when it cannot be kept: the
// session then ends without answering.
void Await_Journal(const Session_Context& session, bool answered_before = false);

// True when the journal cannot keep a change now (counted as a refusal):
// the request must be refused before it touches the world.
bool Journal_Refuses(const Session_Context& session);

// True when the blast test can take both the missile's positions. A record
// standing at any other position (Kalvern::Blast_Testable false) would make
// every later launch that reaches it fail, for every player, until the server
// restarts: such records are refused at the door.
using Kalvern::Blast_Testable;
bool Blast_Testable(const Missile_Type& missile);

}  // namespace Kalvern::Tolmane
