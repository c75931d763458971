// tolmane-load: load and soak runs against a Tolmane server on loopback.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kalvern.hpp"
#include "echo_server.hpp"
#include "load_run.hpp"
#include "own_server.hpp"

namespace {

using namespace Kalvern;
using namespace Kalvern::Load;

const char* const Usage[] = {
    "usage: tolmane-load [options]",
    "  --host H          server address (default 127.0.0.1)",
    "  --port P          server port (default 5872)",
    "  --server-pid PID  read the server's memory, threads and descriptors from /proc",
    "  --in-process      run the server code of this program in a child process on a free",
    "                    port (its TOLMANE_* settings from the environment); implies its pid",
    "  --echo-baseline   with --in-process, load run: the same players then play the same",
    "                    requests against an echo server that answers each with as many",
    "                    bytes, and the report gives the figures as multiples of the echo's",
    "  --clients N       players at the same time (default 250)",
    "  --rounds N        rounds each player plays in the load run (default 10)",
    "  --missiles N      missiles armed per round (default 3)",
    "  --window N        players waiting for their session at a time (default 14)",
    "  --soak SECONDS    soak run: players leave and come back for this long",
    "  --hostile         hostile run: players play while one attacker runs each attack in",
    "                    turn (default 50 players, a pause of 200 ms between rounds)",
    "  --phase-seconds S hostile: how long each attack lasts (default 20)",
    "  --crowd-parked N  hostile: missiles parked for the crowded-world launch (default",
    "                    1000000)",
    "  --crowd-fired N   hostile: missiles fired in each crowded-world launch (default 100000)",
    "  --full-world N    hostile: WOPRs registered before the WOPR_GET flood (default 20000)",
    "  --metrics-port P  hostile: the server's metrics endpoint, flooded in its phase (with",
    "                    --in-process the run opens one; without either that phase is skipped)",
    "  --stay-rounds N   soak: a player leaves after 1 .. N rounds (default 40)",
    "  --think-ms N      soak: pause between a player's rounds (default 200)",
    "  --time-limit S    no round starts after S seconds (default 1800)",
    "  --timeout S       longest wait for one answer (default 120)",
    "  --names PREFIX    player names PREFIX-001 ... (default load)",
    "  --cities FILE     the server's cities file (default data/worldcitiespop.txt)",
    "  --seed N          random seed (default 1)",
};

void Print_Usage() {
  for (const char* line : Usage) Put_Error_Line(line);
}

struct Options {
  Load_Settings Settings;
  bool In_Process = false;
  bool Echo_Baseline = false;
  bool Hostile = false;
  bool Clients_Given = false;
};

long Number(const std::vector<std::string>& arguments, std::size_t& i, long low, long high) {
  if (i + 1 >= arguments.size()) throw Argument_Error(arguments[i] + " needs a value");
  const std::string& text = arguments[++i];
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < low || value > high) {
    throw Argument_Error("bad value for " + arguments[i - 1] + ": " + text);
  }
  return value;
}

std::string Text(const std::vector<std::string>& arguments, std::size_t& i) {
  if (i + 1 >= arguments.size()) throw Argument_Error(arguments[i] + " needs a value");
  return arguments[++i];
}

Options Parse(const std::vector<std::string>& arguments) {
  Options options;
  Load_Settings& settings = options.Settings;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option == "--host") {
      settings.Client.Host = Text(arguments, i);
    } else if (option == "--port") {
      settings.Client.Port = static_cast<std::uint16_t>(Number(arguments, i, 1, 65535));
    } else if (option == "--server-pid") {
      settings.Server_Pid = static_cast<pid_t>(Number(arguments, i, 1, 1L << 30));
    } else if (option == "--in-process") {
      options.In_Process = true;
    } else if (option == "--echo-baseline") {
      options.Echo_Baseline = true;
    } else if (option == "--clients") {
      settings.Clients = static_cast<int>(Number(arguments, i, 1, 250));
      options.Clients_Given = true;
    } else if (option == "--rounds") {
      settings.Rounds = static_cast<int>(Number(arguments, i, 0, 1'000'000));
    } else if (option == "--missiles") {
      settings.Missiles = static_cast<int>(Number(arguments, i, 0, 1'000));
    } else if (option == "--window") {
      settings.Ramp_Window = static_cast<int>(Number(arguments, i, 1, 250));
    } else if (option == "--soak") {
      settings.Soak = std::chrono::seconds(Number(arguments, i, 1, 7 * 24 * 3600));
    } else if (option == "--hostile") {
      options.Hostile = true;
    } else if (option == "--phase-seconds") {
      settings.Phase = std::chrono::seconds(Number(arguments, i, 1, 3600));
    } else if (option == "--crowd-parked") {
      settings.Crowd_Parked = static_cast<std::size_t>(Number(arguments, i, 2'000, 100'000'000));
    } else if (option == "--crowd-fired") {
      settings.Crowd_Fired = static_cast<std::size_t>(Number(arguments, i, 1, 1'000'000));
    } else if (option == "--full-world") {
      settings.Full_World_Woprs = static_cast<std::size_t>(Number(arguments, i, 8, 10'000'000));
    } else if (option == "--metrics-port") {
      settings.Metrics_Port = static_cast<std::uint16_t>(Number(arguments, i, 1, 65535));
    } else if (option == "--stay-rounds") {
      settings.Stay_Rounds = static_cast<int>(Number(arguments, i, 1, 1'000'000));
    } else if (option == "--think-ms") {
      settings.Think = std::chrono::milliseconds(Number(arguments, i, 0, 3'600'000));
    } else if (option == "--time-limit") {
      settings.Time_Limit = std::chrono::seconds(Number(arguments, i, 1, 7 * 24 * 3600));
    } else if (option == "--timeout") {
      settings.Client.Timeout = std::chrono::seconds(Number(arguments, i, 1, 3600));
    } else if (option == "--names") {
      settings.Name_Prefix = Text(arguments, i);
    } else if (option == "--cities") {
      settings.Cities_File = Text(arguments, i);
    } else if (option == "--seed") {
      settings.Seed = static_cast<std::uint32_t>(Number(arguments, i, 0, 1L << 31));
    } else {
      throw Argument_Error("unknown option " + option);
    }
  }
  // Both servers on this machine, or the ratios would compare unlike things.
  if (options.Echo_Baseline &&
      (!options.In_Process || options.Hostile || settings.Soak.count() > 0)) {
    throw Argument_Error("--echo-baseline goes with --in-process, for the load run only");
  }
  return options;
}

void Raise_Descriptor_Limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A free loopback port now (another program may take it before the server does).
std::uint16_t Free_Port() {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(socket);
  return port;
}

// The hostile run's own server: idle sessions may be ended after 5 s (the
// idle-logins phase), and a metrics endpoint to flood; unless the
// environment says otherwise. Each setting is told on standard error.
void Set_Hostile_Server_Settings(Load_Settings& settings) {
  if (std::getenv("TOLMANE_IDLE_EVICT_SECONDS") == nullptr) {
    ::setenv("TOLMANE_IDLE_EVICT_SECONDS", "5", 1);
  }
  if (std::getenv("TOLMANE_METRICS") == nullptr && settings.Metrics_Port == 0) {
    settings.Metrics_Port = Free_Port();
    ::setenv("TOLMANE_METRICS", ("127.0.0.1:" + std::to_string(settings.Metrics_Port)).c_str(), 1);
  }
  for (const char* name : {"TOLMANE_IDLE_EVICT_SECONDS", "TOLMANE_METRICS",
                           "TOLMANE_REQUESTS_PER_SECOND"}) {
    const char* value = std::getenv(name);
    Put_Error_Line(std::string("tolmane-load: server with ") + name + "=" +
                   (value != nullptr ? value : "(default)"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    for (const std::string& argument : arguments) {
      if (argument == "--help" || argument == "-h") {
        Print_Usage();
        return 0;
      }
    }
    options = Parse(arguments);
  } catch (const Kalvern_Error& failure) {
    Put_Error_Line(std::string("tolmane-load: ") + failure.what());
    Print_Usage();
    return 2;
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
