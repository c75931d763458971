// The server's own counters (connections, logins, requests, bytes, saves),
// updated with one call per event by the connection server and the
// sessions, and the whole set of metrics read for a scrape together with the
// database's. Reading takes no lock. Thread safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/metric_instruments.hpp"
#include "core/records.hpp"
#include "database/database_metrics.hpp"
#include "server/admission/connection_server.hpp"
#include "server/metrics/metrics_exposition.hpp"
#include "server/metrics/process_metrics.hpp"

namespace Kalvern::Tolmane {

// Why a connection was closed without a session, in the order of
// Refusal_Reason.
inline constexpr std::array<std::string_view, 2> Connection_Refusal_Names = {"address_cap",
                                                                             "waiting_full"};

// Why the session refused a request before the database saw it (the
// database counts its own refusals, Database::Refusal).
enum class Request_Refusal : std::size_t {
  Out_Of_Range,  // a position the blast test cannot take
  Budget,        // a request's missiles pass what the account may still add
  Journal,       // the journal cannot keep a change now (Journal::Refusing)
};
inline constexpr std::array<std::string_view, 3> Request_Refusal_Names = {"out_of_range", "budget",
                                                                          "journal"};

// How a login ended.
inline constexpr std::array<std::string_view, 2> Login_Result_Names = {"accepted", "refused"};

// Why a session ended.
enum class Session_End : std::size_t {
  Closed,       // the client closed its connection, or the connection failed
  Timed_Out,    // a login or a request took too long to arrive, or its answer to leave
  Refused,      // the first command was no LOGIN, or the login was refused
  Bad_Request,  // the client's bytes: a command code above 6, or a value no reader takes
  Stopped,      // the server stopped
  Error,        // the server failed to serve it (its users file, its memory)
  Evicted,      // idle while every slot was taken: ended for a newcomer
  Journal,      // a change it made could not be kept: it got no answer
};
inline constexpr std::array<std::string_view, 8> Session_End_Names = {
    "closed", "timed_out", "refused", "bad_request", "stopped", "error", "evicted", "journal"};

// The commands by code, as an operator reads them.
inline constexpr std::array<std::string_view, Last_Command_Code + 1> Command_Names = {
    "login", "wopr_create", "wopr_get", "missile_create", "launch_all", "enemy_get", "logout"};

struct Server_Metrics {
  Gauge Sessions;      // session threads serving a connection
  Gauge Slots_In_Use;  // slots waiting, in session or finished but not reclaimed
  Counter Connections_Accepted;
  std::array<Counter, Connection_Refusal_Names.size()> Connections_Refused;
  std::array<Counter, Login_Result_Names.size()> Logins;
  std::array<Counter, Command_Names.size()> Requests;
  std::array<Counter, Request_Refusal_Names.size()> Requests_Refused;
  Counter Bytes_Read;
  Counter Bytes_Written;
  // From a request's command code read to its answer's last byte written
  // (for LAUNCH_ALL, to the end of the launch).
  std::array<Duration_Histogram, Command_Names.size()> Request_Duration;
  std::array<Counter, Session_End_Names.size()> Sessions_Ended;

  void Refused(Refusal_Reason reason) {
    Connections_Refused[static_cast<std::size_t>(reason)].Add();
  }
  void Refused(Request_Refusal reason) { Requests_Refused[static_cast<std::size_t>(reason)].Add(); }
  void Request(Command_Type command) { Requests[static_cast<std::size_t>(command)].Add(); }
  void Login(bool accepted) { Logins[accepted ? 0 : 1].Add(); }
  void Served(Command_Type command, std::chrono::nanoseconds duration) {
    Request_Duration[static_cast<std::size_t>(command)].Observe(duration);
  }
  void Ended(Session_End reason) { Sessions_Ended[static_cast<std::size_t>(reason)].Add(); }
};

// The saved world and its journal (the saver's and the journal's figures).
struct Last_Save {
  // The last save that completed.
  std::int64_t Time = 0;  // seconds since 1970-01-01 UTC; 0: none yet
  std::uint64_t Bytes = 0;
  std::uint64_t World_Failures = 0;
  Duration_Histogram::Reading Duration;
  std::uint64_t Journal_Failures = 0;
  std::int64_t Journal_Bytes = 0;
  Duration_Histogram::Reading Journal_Fsync;
};

// Every metric as it stands now, server's and database's, in a fixed order.
std::vector<Metric_Family> Collect_Metrics(const Server_Metrics& server,
                                           const Database::Database_Metrics& database,
                                           const Last_Save& save);

// tolmane_build_info: 1, its labels the version, the git revision and the
// compiler of this build.
Metric_Family Build_Info();
// The process_* families of these figures.
std::vector<Metric_Family> Process_Metrics(const Process_Figures& figures);

}  // namespace Kalvern::Tolmane
