/*
 * Builds the metric families a scrape shows: from the server's instruments, the database's figures
 * and the save state, plus the build-info and process families. Collect_Metrics reads each
 * instrument once, through Value() or Read(). It returns the families in a fixed sequence, and
 * Format_Exposition writes them in that order. Single makes a family with one unlabelled sample.
 * By_Label makes one sample per named kind, pairing a name array with an instrument array of the
 * same length.
 */
#include "server/metrics/metrics_registry.hpp"

#include "server/build_info.hpp"

namespace Kalvern::Tolmane {
namespace {

Metric_Family Single(std::string name, std::string help, Metric_Type type, double value) {
  // One sample with an empty suffix and no labels.
  return {std::move(name), std::move(help), type, {{"", {}, value}}};
}

// One sample per kind, labelled `label`="name of the kind".
template <std::size_t N, class Instrument>
Metric_Family By_Label(std::string name, std::string help, Metric_Type type, const char* label,
                       const std::array<std::string_view, N>& kinds,
                       const std::array<Instrument, N>& values) {
  Metric_Family family{std::move(name), std::move(help), type, {}};
  // Both arrays have the template's N, so index i always pairs a kind's name with its own
  // instrument.
  for (std::size_t i = 0; i < N; ++i) {
    family.Samples.push_back(
        {"", {{label, std::string(kinds[i])}}, static_cast<double>(values[i].Value())});
  }
  return family;
}

}  // namespace

std::vector<Metric_Family> Collect_Metrics(const Server_Metrics& server,
                                           const Database::Database_Metrics& database,
                                           const Last_Save& save) {
  using enum Metric_Type;
  std::vector<Metric_Family> families;
  // A generic lambda, so it takes any instrument with Value(), whether Gauge or Counter.
  auto value = [](const auto& instrument) { return static_cast<double>(instrument.Value()); };

  families.push_back(Single("tolmane_sessions", "Sessions serving a connection now.", Gauge,
                            value(server.Sessions)));
  families.push_back(Single("tolmane_slots_in_use",
                            "Client slots holding a connection: waiting for its session, in "
                            "session, or ended and not yet reclaimed.",
                            Gauge, value(server.Slots_In_Use)));
  families.push_back(Single("tolmane_connections_accepted_total",
                            "Connections accepted into a client slot.", Counter,
                            value(server.Connections_Accepted)));
  // N is deduced from both arrays, so a name array and a counter array of different sizes fail to
  // compile.
  families.push_back(By_Label("tolmane_connections_refused_total",
                              "Connections closed at once, without a session, by reason.", Counter,
                              "reason", Connection_Refusal_Names, server.Connections_Refused));
  families.push_back(By_Label("tolmane_logins_total", "Logins answered, by result.", Counter,
                              "result", Login_Result_Names, server.Logins));
  families.push_back(By_Label("tolmane_requests_total", "Command codes received, by command.",
                              Counter, "command", Command_Names, server.Requests));
  // Refused by the session or by the database: one reason may come from both.
  Metric_Family refused{"tolmane_requests_refused_total",
                        "Requests answered with a refusal, by reason.",
                        Counter,
                        {}};
  // Each of the four reasons sums its count from both name lists. A reason found in both adds both
  // counts, and one found in neither is written as 0, so all four reasons always appear.
  for (const std::string_view reason : {"out_of_range", "no_wopr", "budget", "journal"}) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < Request_Refusal_Names.size(); ++i) {
      if (Request_Refusal_Names[i] == reason) count += server.Requests_Refused[i].Value();
    }
    for (std::size_t i = 0; i < Database::Refusal_Names.size(); ++i) {
      if (Database::Refusal_Names[i] == reason) count += database.Refused[i].Value();
    }
    refused.Samples.push_back({"", {{"reason", std::string(reason)}}, static_cast<double>(count)});
  }
  families.push_back(std::move(refused));
  Metric_Family durations{"tolmane_request_duration_seconds",
                          "Time from a request's command code to its answer's last byte (for "
                          "launch_all, to the end of the launch), by command.",
                          Histogram,
                          {}};
  // One histogram series per command, labelled by its name; each adds its bucket, _sum and _count
  // samples to the one family.
  for (std::size_t i = 0; i < Command_Names.size(); ++i) {
    Add_Histogram_Samples(durations, {{"command", std::string(Command_Names[i])}},
                          server.Request_Duration[i].Read());
  }
  families.push_back(std::move(durations));
  families.push_back(By_Label("tolmane_sessions_ended_total", "Sessions ended, by reason.", Counter,
                              "reason", Session_End_Names, server.Sessions_Ended));
  families.push_back(Single("tolmane_read_bytes_total", "Bytes read from players' connections.",
                            Counter, value(server.Bytes_Read)));
  families.push_back(Single("tolmane_written_bytes_total", "Bytes written to players' connections.",
                            Counter, value(server.Bytes_Written)));

  families.push_back(
      Single("tolmane_woprs", "WOPRs in the registry.", Gauge, value(database.Woprs)));
  families.push_back(Single("tolmane_armed_missiles", "Missiles armed on the registry's WOPRs.",
                            Gauge, value(database.Armed_Missiles)));
  families.push_back(Single("tolmane_cities_standing",
                            "Cities standing in the WOPRs' lists, once per WOPR holding one.",
                            Gauge, value(database.Cities)));
  families.push_back(Single("tolmane_launches_total", "Launches by a registered WOPR.", Counter,
                            value(database.Launches)));
  families.push_back(Single("tolmane_launched_missiles_total", "Missiles fired by launches.",
                            Counter, value(database.Missiles_Launched)));
  Metric_Family held{"tolmane_database_lock_held_seconds",
                     "Time each database operation held the database lock.",
                     Histogram,
                     {}};
  // One series per database operation, built the same way as the request durations.
  for (std::size_t i = 0; i < Database::Operation_Names.size(); ++i) {
    Add_Histogram_Samples(held, {{"operation", std::string(Database::Operation_Names[i])}},
                          database.Lock_Held[i].Read());
  }
  families.push_back(std::move(held));

  // A Time of 0 means no save has completed yet, and that 0 is exported as is.
  families.push_back(Single("tolmane_last_save_timestamp_seconds",
                            "When the world was last saved, in seconds since 1970 (0: never).",
                            Gauge, static_cast<double>(save.Time)));
  families.push_back(Single("tolmane_last_save_bytes", "Size of the last saved world file.", Gauge,
                            static_cast<double>(save.Bytes)));
  Metric_Family failures{"tolmane_save_failures_total",
                         "Saves of the world and writes of its journal that failed, by kind.",
                         Counter,
                         {}};
  // The two kinds are fixed labels over the saver's and the journal's failure counts.
  failures.Samples.push_back({"", {{"kind", "world"}}, static_cast<double>(save.World_Failures)});
  failures.Samples.push_back(
      {"", {{"kind", "journal"}}, static_cast<double>(save.Journal_Failures)});
  families.push_back(std::move(failures));
  Metric_Family duration{"tolmane_save_duration_seconds",
                         "Time each save of the world took, from its copy to its file in place.",
                         Histogram,
                         {}};
  // The save histograms have a single series each, so they carry no labels.
  Add_Histogram_Samples(duration, {}, save.Duration);
  families.push_back(std::move(duration));
  families.push_back(Single("tolmane_journal_bytes",
                            "Size of the journal kept since the last save.", Gauge,
                            static_cast<double>(save.Journal_Bytes)));
  Metric_Family fsync{
      "tolmane_journal_fsync_seconds", "Time each sync of the journal took.", Histogram, {}};
  Add_Histogram_Samples(fsync, {}, save.Journal_Fsync);
  families.push_back(std::move(fsync));
  return families;
}

// The value is always 1; what it tells is in the labels.
Metric_Family Build_Info() {
  return {"tolmane_build_info",
          "The running build: its version, git revision and compiler, as labels.",
          Metric_Type::Gauge,
          {{"",
            {{"version", std::string(Build_Version)},
             {"revision", std::string(Build_Revision)},
             {"compiler", std::string(Build_Compiler)}},
            1.0}}};
}

// Six families in a fixed order, each with the figure unchanged.
std::vector<Metric_Family> Process_Metrics(const Process_Figures& figures) {
  using enum Metric_Type;
  return {
      Single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
             Counter, figures.Cpu_Seconds),
      Single("process_resident_memory_bytes", "Resident memory size in bytes.", Gauge,
             figures.Resident_Bytes),
      Single("process_virtual_memory_bytes", "Virtual memory size in bytes.", Gauge,
             figures.Virtual_Bytes),
      Single("process_open_fds", "Number of open file descriptors.", Gauge, figures.Open_Fds),
      Single("process_max_fds", "Maximum number of open file descriptors.", Gauge, figures.Max_Fds),
      Single("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
             Gauge, figures.Start_Time_Seconds),
  };
}

}  // namespace Kalvern::Tolmane
