// tolmane-load: load and soak runs against a Tolmane server on loopback.
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/kalvern.hpp"
#include "tools/load/echo/echo_server.hpp"
#include "tools/load/load_run.hpp"
#include "tools/load/own_server.hpp"
#include "tools/load/tool_command_line.hpp"

namespace {

using namespace Kalvern;
using namespace Kalvern::Load;

struct Options {
  Load_Settings Settings;
  bool In_Process = false;
  bool Echo_Baseline = false;
  bool Hostile = false;
  bool Clients_Given = false;
};

// The options, bound to `options`. Numbers are whole and within bounds.
std::unique_ptr<CLI::App> Command_Line(Options& options) {
  auto app = std::make_unique<CLI::App>(
      "Load, soak and hostile runs against a Tolmane server on loopback.", "tolmane-load");
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app->get_formatter()->column_width(22);
  Load_Settings& settings = options.Settings;
  const auto number = [&app](const std::string& name, const std::string& type, long low, long high,
                             const std::string& help, auto set) {
    app->add_option_function<long>(name, set, help)->type_name(type)->check(CLI::Range(low, high));
  };
  app->add_option("--host", settings.Client.Host, "server address (default 127.0.0.1)")
      ->type_name("H");
  number("--port", "P", 1, 65535, "server port (default 5872)",
         [&](long value) { settings.Client.Port = static_cast<std::uint16_t>(value); });
  number("--server-pid", "PID", 1, 1L << 30,
         "read the server's memory, threads and descriptors from /proc",
         [&](long value) { settings.Server_Pid = static_cast<pid_t>(value); });
  app->add_flag("--in-process", options.In_Process,
                "run the server code of this program in a child process on a free port (its "
                "TOLMANE_* settings from the environment); implies its pid");
  app->add_flag("--echo-baseline", options.Echo_Baseline,
                "with --in-process, load run: the same players then play the same requests "
                "against an echo server that answers each with as many bytes, and the report "
                "gives the figures as multiples of the echo's");
  number("--clients", "N", 1, 250, "players at the same time (default 250)", [&](long value) {
    settings.Clients = static_cast<int>(value);
    options.Clients_Given = true;
  });
  number("--rounds", "N", 0, 1'000'000, "rounds each player plays in the load run (default 10)",
         [&](long value) { settings.Rounds = static_cast<int>(value); });
  number("--missiles", "N", 0, 1'000, "missiles armed per round (default 3)",
         [&](long value) { settings.Missiles = static_cast<int>(value); });
  number("--window", "N", 1, 250, "players waiting for their session at a time (default 14)",
         [&](long value) { settings.Ramp_Window = static_cast<int>(value); });
  number("--soak", "SECONDS", 1, 7 * 24 * 3600,
         "soak run: players leave and come back for this long",
         [&](long value) { settings.Soak = std::chrono::seconds(value); });
  app->add_flag("--hostile", options.Hostile,
                "hostile run: players play while one attacker runs each attack in turn "
                "(default 50 players, a pause of 200 ms between rounds)");
  number("--phase-seconds", "S", 1, 3600, "hostile: how long each attack lasts (default 20)",
         [&](long value) { settings.Phase = std::chrono::seconds(value); });
  number("--crowd-parked", "N", 2'000, 100'000'000,
         "hostile: missiles parked for the crowded-world launch (default 1000000)",
         [&](long value) { settings.Crowd_Parked = static_cast<std::size_t>(value); });
  number("--crowd-fired", "N", 1, 1'000'000,
         "hostile: missiles fired in each crowded-world launch (default 100000)",
         [&](long value) { settings.Crowd_Fired = static_cast<std::size_t>(value); });
  number("--full-world", "N", 8, 10'000'000,
         "hostile: WOPRs registered before the WOPR_GET flood (default 20000)",
         [&](long value) { settings.Full_World_Woprs = static_cast<std::size_t>(value); });
  number("--metrics-port", "P", 1, 65535,
         "hostile: the server's metrics endpoint, flooded in its phase (with --in-process the "
         "run opens one; without either that phase is skipped)",
         [&](long value) { settings.Metrics_Port = static_cast<std::uint16_t>(value); });
  number("--stay-rounds", "N", 1, 1'000'000,
         "soak: a player leaves after 1 .. N rounds (default 40)",
         [&](long value) { settings.Stay_Rounds = static_cast<int>(value); });
  number("--think-ms", "N", 0, 3'600'000, "soak: pause between a player's rounds (default 200)",
         [&](long value) { settings.Think = std::chrono::milliseconds(value); });
  number("--time-limit", "S", 1, 7 * 24 * 3600, "no round starts after S seconds (default 1800)",
         [&](long value) { settings.Time_Limit = std::chrono::seconds(value); });
  number("--timeout", "S", 1, 3600, "longest wait for one answer (default 120)",
         [&](long value) { settings.Client.Timeout = std::chrono::seconds(value); });
  app->add_option("--names", settings.Name_Prefix, "player names PREFIX-001 ... (default load)")
      ->type_name("PREFIX");
  app->add_option("--cities", settings.Cities_File,
                  "the server's cities file (default data/worldcitiespop.txt)")
      ->type_name("FILE");
  number("--seed", "N", 0, 1L << 31, "random seed (default 1)",
         [&](long value) { settings.Seed = static_cast<std::uint32_t>(value); });
  return app;
}

// Both servers on this machine, or the ratios would compare unlike things.
void Check_Echo_Baseline(const Options& options) {
  if (options.Echo_Baseline &&
      (!options.In_Process || options.Hostile || options.Settings.Soak.count() > 0)) {
    throw CLI::ValidationError("--echo-baseline goes with --in-process, for the load run only");
  }
}

void Raise_Descriptor_Limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The hostile run's own server: idle sessions may be ended after 5 s (the
// idle-logins phase), and a metrics endpoint to flood; unless the
// environment says otherwise. Each setting is told on standard error.
void Set_Hostile_Server_Settings(Load_Settings& settings) {
  if (std::getenv("TOLMANE_IDLE_EVICT_SECONDS") == nullptr) {
    ::setenv("TOLMANE_IDLE_EVICT_SECONDS", "5", 1);
  }
  if (std::getenv("TOLMANE_METRICS") == nullptr && settings.Metrics_Port == 0) {
    settings.Metrics_Port = Free_Loopback_Port();
    ::setenv("TOLMANE_METRICS", ("127.0.0.1:" + std::to_string(settings.Metrics_Port)).c_str(), 1);
  }
  for (const char* name :
       {"TOLMANE_IDLE_EVICT_SECONDS", "TOLMANE_METRICS", "TOLMANE_REQUESTS_PER_SECOND"}) {
    const char* value = std::getenv(name);
    Put_Error_Line(std::string("tolmane-load: server with ") + name + "=" +
                   (value != nullptr ? value : "(default)"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const std::unique_ptr<CLI::App> app = Command_Line(options);
  if (const auto status =
          Read_Command_Line(*app, argc, argv, [&options] { Check_Echo_Baseline(options); })) {
    return *status;
  }
  Load_Settings& settings = options.Settings;
  try {
    // The metrics flood holds 1,100 connections, the idle logins 256 more.
    Raise_Descriptor_Limit();
    if (options.Hostile && options.In_Process) Set_Hostile_Server_Settings(settings);
    // Forked before any thread of this process exists.
    std::optional<Own_Server> own;
    std::optional<Echo_Server> echo;
    if (options.In_Process) {
      Own_Server_Options server;
      server.Cities_File = settings.Cities_File;
      own.emplace(server);
      settings.Client.Host = "127.0.0.1";
      settings.Client.Port = own->Port();
      settings.Server_Pid = own->Pid();
    }
    if (options.Echo_Baseline) {
      echo.emplace();
      settings.Echo_Port = echo->Port();
    }
    if (options.Hostile) {
      if (!options.Clients_Given) settings.Clients = 50;
      return Run_Hostile(settings);
    }
    return settings.Soak.count() > 0 ? Run_Soak(settings) : Run_Load(settings);
  } catch (const std::exception& failure) {
    Put_Error_Line(std::string("tolmane-load: ") + failure.what());
    return 1;
  }
}
