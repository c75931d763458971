#include "server/tolmane.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "core/line_output.hpp"
#include "server/build_info.hpp"
#include "server/event_log.hpp"
#include "server/population_loader.hpp"
#include "server/saving/kept_file.hpp"
#include "server/saving/world_recovery.hpp"
#include "server/service_notify.hpp"
#include "server/session.hpp"
#include "server/settings_env.hpp"

namespace Kalvern::Tolmane {

Tolmane_Server::Tolmane_Server(const Tolmane_Settings& settings)
    : Sgbd_(settings.World_Budget),
      world_path_(settings.World_Filename),
      pacer_(settings.Requests_Per_Second),
      registrations_(settings.Registrations_Per_Hour),
      world_{Sgbd_,
             All_Populations_,
             users_,
             metrics_,
             nullptr,
             &pacer_,
             settings.Registrations_Per_Hour != 0 ? &registrations_ : nullptr} {
  Sgbd_.Set_Shares(settings.Address_Share, settings.Newcomer_Reserve);
  users_.Initialize(settings.Users_Filename);
  if (const std::optional<std::string> warning = users_.Check_File()) {
    Put_Error_Line("tolmane: " + *warning);
  }
  const Population_Load load = Initialize_Populations(settings.Cities_Filename);
  All_Populations_ = Nation_Manager::Share(load.Cities);
  if (!settings.World_Filename.empty()) {
    // A world that could never be saved is refused now, not at the first save.
    Check_Writable_Folder(settings.World_Filename);
    auto table = std::make_shared<const City_Table>(load.Cities);
    auto file =
        std::make_shared<const World_File>(settings.World_Filename, table, settings.World_Budget);
    journal_ = std::make_unique<Journal>(
        settings.World_Filename, table, settings.Fsync, journal_metrics_,
        settings.Sync_Report.empty() ? nullptr
                                     : std::make_shared<Sync_Report_File>(settings.Sync_Report));
    const Recovered_World recovered = Recover_World(*file, Sgbd_, *journal_);
    if (recovered.From_File) {
      Put_Note_Line("World restored from " + file->Path() + ": " + std::to_string(recovered.Woprs) +
                    " WOPRs");
    }
    if (recovered.Records != 0) {
      Put_Note_Line("Journal replayed: " + std::to_string(recovered.Records) + " requests in " +
                    std::to_string(recovered.Replay_Seconds) + " s");
    }
    Event(Event_Level::Info, "restore")
        .Add("path", file->Path())
        .Add("saved_world", recovered.From_File ? "found" : "none")
        .Add("saved_woprs", std::uint64_t{recovered.Woprs})
        .Add("records", recovered.Records)
        .Add("replay_took", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::duration<double>(recovered.Replay_Seconds)))
        .Emit();
    Sgbd_.Set_Journal(journal_.get());
    world_.World_Journal = journal_.get();
    saver_ = std::make_unique<World_Saver>(Sgbd_, std::move(file), settings.Save_Interval,
                                           journal_.get(), save_metrics_);
  }
  Server_Settings server{.Host = settings.Host,
                         .Port = settings.Port,
                         .Max_Per_Address = settings.Max_Per_Address,
                         .Idle_Evict = settings.Idle_Evict,
                         .Metrics = &metrics_};
  if (Service_Notifier* notifier = settings.Notifier) {
    // The loop wakes often enough to ping well within the watchdog's interval.
    if (const auto watchdog = notifier->Watchdog()) {
      server.Wake_Interval =
          std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog / 4),
                     std::chrono::milliseconds(1), server.Wake_Interval);
    }
    server.Heartbeat = [this, notifier] {
      notifier->Keep_Alive();
      notifier->Status(Status_Line());
    };
  }
  server_ = std::make_unique<Kalvern_Server>(
      server, [this, limits = Session_Limits{settings.Login_Grace, settings.Request_Timeout}](
                  const Session_Start& start) {
        return std::make_unique<T_Thread_Kalvern>(start, world_, limits, &stopping_);
      });
  if (saver_) saver_->Start();
  // After the game's port, so that a scrape never finds a server half up.
  if (settings.Metrics) {
    endpoint_ = std::make_unique<Metrics_Endpoint>(
        *settings.Metrics, [this] { return Metrics_Text(); }, [this] { return Not_Ready(); },
        settings.Http_Head_Time);
  }
}

std::string Tolmane_Server::Status_Line() const {
  return Service_Status(metrics_.Sessions.Value(), Sgbd_.Metrics().Woprs.Value());
}

std::string Tolmane_Server::Metrics_Text() const {
  Last_Save save;
  if (saver_) {
    save.Time = saver_->Last_Save_Time();
    save.Bytes = saver_->Last_Save_Bytes();
    save.World_Failures = save_metrics_.Failures.Value();
    save.Duration = save_metrics_.Duration.Read();
    save.Journal_Failures = journal_metrics_.Failures.Value();
    save.Journal_Bytes = journal_metrics_.Bytes.Value();
    save.Journal_Fsync = journal_metrics_.Fsync.Read();
  }
  std::vector<Metric_Family> families = Collect_Metrics(metrics_, Sgbd_.Metrics(), save);
  families.push_back(Build_Info());
  if (const std::optional<Process_Figures> process = Read_Process_Figures()) {
    for (Metric_Family& family : Process_Metrics(*process)) families.push_back(std::move(family));
  }
  return Format_Exposition(families);
}

std::optional<std::string> Tolmane_Server::Not_Ready() const {
  if (!saver_) return std::nullopt;
  if (std::optional<std::string> failure = saver_->Failure()) {
    return "the last save failed: " + *failure;
  }
  if (std::optional<std::string> refusal = journal_->Refusing()) return refusal;
  return std::nullopt;
}

Tolmane_Server::~Tolmane_Server() {
  // The sessions and the saver end before the journal they write to.
  endpoint_.reset();
  server_.reset();
  saver_.reset();
  Sgbd_.Set_Journal(nullptr);
}

bool Tolmane_Server::Finish() {
  stopping_.store(true);
  server_->End_Sessions();
  if (!saver_ || saver_->Finish()) return true;
  // The journals stay, and the next start replays them: what they hold of
  // every answer is what counts.
  journal_->Flush();
  const bool kept = journal_->Keeps_Every_Answer();
  Put_Error_Line(kept ? "tolmane: the journals of " + world_path_ +
                            " are kept and hold every answered change; the next start replays them"
                      : "tolmane: answered changes are lost: neither a save nor the journals of " +
                            world_path_ + " hold them");
  Event(kept ? Event_Level::Warning : Event_Level::Error, "journals_kept")
      .Add("path", world_path_)
      .Add("every_answer", kept ? "kept" : "lost")
      .Emit();
  return kept;
}

namespace {

std::int64_t Whole_Seconds(std::chrono::milliseconds duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// The start event: the build, then every setting.
Event Start_Event(const Tolmane_Settings& settings) {
  Event event(Event_Level::Info, "start");
  event.Add("version", Build_Version)
      .Add("revision", Build_Revision)
      .Add("listen", (settings.Host.find(':') != std::string::npos ? "[" + settings.Host + "]"
                                                                   : settings.Host) +
                         ":" + std::to_string(settings.Port))
      .Add("users_file", settings.Users_Filename)
      .Add("cities_file", settings.Cities_Filename)
      .Add("max_per_address", settings.Max_Per_Address)
      .Add("login_timeout", Whole_Seconds(settings.Login_Grace))
      .Add("request_timeout", Whole_Seconds(settings.Request_Timeout))
      .Add("idle_evict_seconds", static_cast<std::int64_t>(settings.Idle_Evict.count()))
      .Add("requests_per_second", static_cast<std::int64_t>(settings.Requests_Per_Second))
      .Add("world_budget", settings.World_Budget)
      .Add("address_share",
           settings.Address_Share.value_or(settings.World_Budget / Database::Default_Address_Part))
      .Add("newcomer_reserve", std::min(settings.World_Budget, settings.Newcomer_Reserve.value_or(
                                                                   settings.World_Budget /
                                                                   Database::Default_Reserve_Part)))
      .Add("registrations_per_hour", static_cast<std::int64_t>(settings.Registrations_Per_Hour))
      .Add("world_file", settings.World_Filename)
      .Add("save_seconds", Whole_Seconds(settings.Save_Interval))
      .Add("metrics", settings.Metrics
                          ? settings.Metrics->Host + ":" + std::to_string(settings.Metrics->Port)
                          : std::string())
      .Add("http_head_seconds", Whole_Seconds(settings.Http_Head_Time))
      .Add("log", settings.Log == Log_Format::Events ? "events" : "spec");
  return event;
}

// The slots, the files and the metrics endpoint's connections all take
// descriptors: the soft limit (often 1,024) is raised to the hard one, so
// that only the endpoint's own cap bounds its share.
void Raise_Descriptor_Limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// SIGTERM and SIGINT, which stop the server, and SIGHUP, SIGUSR1 and
// SIGUSR2, which operators and their tools send by habit and which would
// otherwise end it at once: blocked in every thread and taken by sigwait
// alone.
sigset_t Handled_Signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&signals, signal);
  return signals;
}

const char* Signal_Name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    default:
      return "SIGTERM";
  }
}

// Waits for a stop signal; says once for every other that it changes nothing.
int Wait_For_Stop(const sigset_t& signals) {
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGTERM || signal == SIGINT) return signal;
    const bool reload = signal == SIGHUP;
    Put_Note_Line(std::string("tolmane: ") + Signal_Name(signal) +
                  (reload ? ": nothing to reload yet" : " ignored"));
    Event(Event_Level::Info, "signal")
        .Add("signal", Signal_Name(signal))
        .Add("action", reload ? "nothing_to_reload" : "ignored")
        .Emit();
  }
}

}  // namespace

int Tolmane_Main(int argc, const char* const* argv) {
  if (argc > 1) {
    Put_Line(std::string("usage : ") + (argv[0] != nullptr ? argv[0] : ""));
    return 2;
  }
  // Before any thread starts, so that every thread inherits the mask and a
  // stop asked for during start-up waits for the server to be whole.
  const sigset_t signals = Handled_Signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  Raise_Descriptor_Limit();
  // Declared before the server, whose loop uses it until it is gone.
  Service_Notifier notifier = Service_Notifier::From(Environment());
  // A file-size limit then fails the write that passes it (EFBIG), which is
  // reported as a failed save, instead of killing the server.
  ::signal(SIGXFSZ, SIG_IGN);
  // Every write to a peer asks for an error instead; a stray one (a pipe, a
  // library's socket) must not end the server either.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Tolmane_Server> server;
  try {
    Tolmane_Settings settings;
    Read_Environment(Environment(), settings);
    settings.Notifier = &notifier;
    Set_Log_Format(settings.Log, std::getenv("JOURNAL_STREAM") != nullptr);
    Start_Event(settings).Emit();
    server = std::make_unique<Tolmane_Server>(settings);
    Put_Note_Line("Listening on " + server->Address());
    Event listening(Event_Level::Info, "listening");
    listening.Add("address", server->Address());
    if (const Metrics_Endpoint* endpoint = server->Endpoint()) {
      Put_Note_Line("Metrics on " + endpoint->Url());
      listening.Add("metrics", endpoint->Url());
    }
    listening.Emit();
  } catch (const std::exception& failure) {
    Put_Error_Line(std::string("tolmane: ") + failure.what());
    Event(Event_Level::Error, "start_failed").Add("error", failure.what()).Emit();
    return 1;
  }
  // The port is open: connections queue in its backlog until the loop runs.
  notifier.Ready(server->Status_Line());
  std::thread loop([&] { server->Run(); });
  const int signal = Wait_For_Stop(signals);
  Put_Note_Line(std::string("tolmane: stopping on ") + Signal_Name(signal));
  Event(Event_Level::Info, "stopping").Add("signal", Signal_Name(signal)).Emit();
  notifier.Stopping("stopping");
  server->Stop();
  loop.join();
  const bool saved = server->Finish();  // or kept by the journals
  Event(saved ? Event_Level::Info : Event_Level::Error, "stop").Add("status", saved ? 0 : 1).Emit();
  return saved ? 0 : 1;
}

}  // namespace Kalvern::Tolmane
