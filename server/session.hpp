// The session of one connection (T_Thread_Kalvern): the login, then the
// command loop, until the connection or a command fails. Runs in its own
// thread; its state (connection streams, login name, working WOPR) is its
// own. It never holds the database lock while it talks to its client, and
// never closes its socket (the slot does).
#pragma once

#include <atomic>

#include "core/records.hpp"
#include "encoding/socket_stream.hpp"
#include "server/admission/connection_server.hpp"
#include "server/deadline_source.hpp"
#include "server/session_context.hpp"

namespace Kalvern::Tolmane {

// Serves a connection, from its first command code on. A first command other
// than LOGIN, or a login refused, ends the session; the caller then shuts the
// connection down. Returns only in those two cases; any failure of the
// connection or of a command (a code above 6, end of data) throws, and so
// does a LOGIN or a request that does not arrive within the session's limits
// (Request_Time_Out).
void Serve(Session_Context& session);

class T_Thread_Kalvern final : public Session_Base {
 public:
  // The session's initialisation, run in its own thread. `stopping`, when
  // given, is true once the server ends its sessions: a connection that
  // ends then was ended by the stop.
  T_Thread_Kalvern(const Session_Start& start, const Shared_World& world,
                   const Session_Limits& limits, const std::atomic<bool>* stopping = nullptr);
  // Serves the connection until it ends, counts why, and shuts it down.
  void Run() override;

 private:
  Session_End Ended_By_Connection() const;

  int socket_;
  const std::atomic<bool>* stopping_;
  Deadline_Source in_;
  Socket_Sink out_;
  Session_Context context_;
};

}  // namespace Kalvern::Tolmane
