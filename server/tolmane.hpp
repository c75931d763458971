// The whole server brought up in order: the world database, the user
// registry, the loaded cities, then the connection server with its slots.
// The program runs it on port 5872; tests run it in process on a free port
// with short time-outs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/city_list.hpp"
#include "database/sgbd.hpp"
#include "server/accounts/user_manager.hpp"
#include "server/admission/connection_server.hpp"
#include "server/admission/request_pacer.hpp"
#include "server/event_log.hpp"
#include "server/metrics/metrics_http.hpp"
#include "server/metrics/metrics_registry.hpp"
#include "server/saving/journal.hpp"
#include "server/saving/world_saver.hpp"
#include "server/session_context.hpp"

namespace Kalvern::Tolmane {

class Service_Notifier;

struct Tolmane_Settings {
  // Where the game listens: a numeric IPv4 or IPv6 address ("::" serves
  // both) and a port.
  std::string Host = "0.0.0.0";
  std::uint16_t Port = 5872;  // 0: any free port
  std::string Users_Filename = "users.bin";
  std::string Cities_Filename = "data/worldcitiespop.txt";
  // Sessions at once from one remote address; 0: no cap.
  int Max_Per_Address = 32;
  // With every slot taken, a newcomer may end a logged-in session that has
  // sent no game request for this long; 0: never.
  std::chrono::seconds Idle_Evict{120};
  // Request units per second from one remote address, all its sessions
  // together (WOPR_GET and ENEMY_GET count 10); 0: no pacing.
  std::uint32_t Requests_Per_Second = 500;
  // How long a session's LOGIN may take to arrive from the session's start.
  std::chrono::milliseconds Login_Grace{60'000};
  // How long a request may take to arrive once its first byte has.
  std::chrono::milliseconds Request_Timeout{60'000};
  // Bytes the world database may hold, as its budget counts them.
  std::uint64_t World_Budget = Database::Default_World_Budget;
  // What the accounts used from one remote address may hold of it; none: a
  // sixteenth of the budget.
  std::optional<std::uint64_t> Address_Share;
  // What is kept for accounts without a WOPR (one WOPR and up to 1,000
  // missiles each); none: an eighth of the budget.
  std::optional<std::uint64_t> Newcomer_Reserve;
  // New accounts an hour from one remote address; 0: no limit.
  std::uint32_t Registrations_Per_Hour = 30;
  // The saved world, restored at start-up and saved while the world changes
  // and at the stop; empty: the world lives in memory only.
  std::string World_Filename;
  // How often the world is saved while it changes.
  std::chrono::milliseconds Save_Interval{60'000};
  // When the journal of a saved world reaches the disk.
  Fsync_Mode Fsync = Fsync_Mode::Every_Second;
  // A test hook (TOLMANE_TEST_SYNC_REPORT): the file where the journal
  // reports the lengths it has synced (Sync_Report_File); empty: nowhere.
  std::string Sync_Report;
  // Where the operator's HTTP endpoint (/metrics, /healthz) listens; none
  // when not set.
  std::optional<Metrics_Address> Metrics;
  // How long a request head to the HTTP endpoint may take, from the
  // connection or the previous answer.
  std::chrono::milliseconds Http_Head_Time{Default_Head_Time};
  // The progress lines, or the events log (event_log.hpp).
  Log_Format Log = Log_Format::Spec;
  // The service manager told once the port is open and while the loop
  // turns; none outside a service (tests).
  Service_Notifier* Notifier = nullptr;
};

class Tolmane_Server {
 public:
  // Start-up up to the open listening socket, the saved world restored
  // before the port opens. Throws (File_Error, Length_Error, Socket_Error,
  // ...) with a message naming the cause.
  explicit Tolmane_Server(const Tolmane_Settings& settings);
  ~Tolmane_Server();
  Tolmane_Server(const Tolmane_Server&) = delete;
  Tolmane_Server& operator=(const Tolmane_Server&) = delete;

  std::uint16_t Port() const { return server_->Port(); }
  // The game's address as bound, "HOST:PORT".
  std::string Address() const { return server_->Address(); }
  // The server loop; returns only after Stop().
  void Run() { server_->Run(); }
  // Thread safe.
  void Stop() { server_->Stop(); }
  // After Run has returned: ends every session (their connections shut
  // down) and saves the world when it is kept in a file. When that save
  // fails (one line on standard error says why), the journals stay and one
  // more line says whether they hold every answered change. False only when
  // an answered change is in neither.
  bool Finish();

  Database::Sgbd_Type& Sgbd() { return Sgbd_; }
  const Nation_Manager& All_Populations() const { return All_Populations_; }

  // What the service manager's status line says: "N sessions, M WOPRs".
  // Thread safe.
  std::string Status_Line() const;

  // Every metric in the text a scrape of /metrics answers. Thread safe.
  std::string Metrics_Text() const;
  // Why the server is not ready (the last save or journal write failed);
  // nothing when it is. Thread safe.
  std::optional<std::string> Not_Ready() const;
  // The metrics endpoint, when the settings asked for one.
  const Metrics_Endpoint* Endpoint() const { return endpoint_.get(); }

 private:
  Database::Sgbd_Type Sgbd_;
  // The saved world's file; empty: none.
  std::string world_path_;
  User_Manager users_;
  Nation_Manager All_Populations_;
  Server_Metrics metrics_;
  Request_Pacer pacer_;
  Registration_Limit registrations_;
  Shared_World world_;
  // Set when Finish ends the sessions.
  std::atomic<bool> stopping_{false};
  // With a saved world only; the journal outlives the sessions and the
  // saver that use it.
  Journal_Metrics journal_metrics_;
  Save_Metrics save_metrics_;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<World_Saver> saver_;
  std::unique_ptr<Kalvern_Server> server_;
  // Last, so that it stops before what it reads goes; its sessions then end
  // before what they use goes.
  std::unique_ptr<Metrics_Endpoint> endpoint_;
};

// The program: no argument accepted (the usage line on standard output,
// status 2); its settings from the TOLMANE_* variables (settings_env.hpp); a
// bad setting or a failure before the loop gives one line on standard error
// and status 1; otherwise serves until SIGTERM or SIGINT (SIGHUP, SIGUSR1
// and SIGUSR2 get one line each and change nothing; SIGPIPE is ignored), then stops
// accepting, ends every session, saves the world when it is kept in a file,
// and exits with status 0 (1 when that last save failed and the journals
// lack an answered change).
int Tolmane_Main(int argc, const char* const* argv);

}  // namespace Kalvern::Tolmane
