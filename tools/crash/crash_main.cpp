// tolmane-crash: what a crash costs under each TOLMANE_FSYNC setting. Players
// play against the real `tolmane` program (a WOPR each, then missiles armed
// one request at a time) while it saves every second; the program is killed
// (SIGKILL) at a random moment, then a power cut is simulated: every journal
// is cut back to the length the program last reported synced (its test hook
// TOLMANE_TEST_SYNC_REPORT), and the unsynced temporary save goes. The
// program is started again on what is left, and each player's WOPR_GET says
// how many of its answered changes came back.
//
// The saved world it starts from holds ballast WOPRs of many missiles, so
// that every save forks a child that writes for a while: cuts fall while a
// save runs as well as between saves (each cut says which).
//
//   tolmane-crash [--server PATH] [--fsync always|everysec|no|all] [--cuts N]
//                 [--ballast MISSILES] [--players N] [--seed N]
//
// With --save-memory MISSILES it measures a save instead: the program holding
// a world of that many missiles saves while a player arms missiles; the
// proportional set size (Pss) of the program and its save's child, added up,
// is sampled through the save, and the save's lock hold is read from the
// program's metrics (tolmane_database_lock_held_seconds, snapshot).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/line_output.hpp"
#include "database/kalvern-database.hpp"
#include "server/population_loader.hpp"
#include "server/saving/journal.hpp"
#include "server/saving/world_file.hpp"
#include "tools/load/process_stats.hpp"
#include "tools/load/string_format.hpp"
#include "tools/load/tool_command_line.hpp"
#include "tools/load/wire_client.hpp"

namespace Kalvern::Crash {
namespace {

using Clock = std::chrono::steady_clock;
using Load::Format;

const char* const Cities =
    "Country,City,AccentCity,Region,Population,Latitude,Longitude\n"
    "fr,paris,Paris,A8,2000000,48.866667,2.333333\n"
    "jp,tokyo,Tokyo,40,8000000,35.6895,139.69171\n"
    "us,new york,New York,NY,8000000,40.71427,-74.00597\n";

const Gps_Coordonates_Type Paris = To_Gps(2.333333F, 48.866667F);

struct Options {
  std::string Server = TOLMANE_BINARY;
  std::vector<std::string> Modes = {"always", "everysec", "no"};
  int Cuts = 50;
  int Ballast = 300'000;
  int Players = 4;
  unsigned Seed = 1;
  // Not 0: instead of cuts, the memory and the lock hold of one save of a
  // world of this many missiles while a player plays.
  int Save_Memory = 0;
};

// The options, bound to `options`. Numbers are whole and within bounds.
std::unique_ptr<CLI::App> Command_Line(Options& options) {
  auto app = std::make_unique<CLI::App>(
      "Counts the answered changes that a crash and a power cut cost under each "
      "TOLMANE_FSYNC setting, against the real program.",
      "tolmane-crash");
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app->add_option("--server", options.Server, "the tolmane binary to run")->type_name("PATH");
  app->add_option_function<std::string>(
         "--fsync",
         [&options](const std::string& mode) {
           if (mode != "all") options.Modes = {mode};
         },
         "the journal's sync setting to cut under (default all three)")
      ->type_name("always|everysec|no|all")
      ->check(CLI::IsMember({"always", "everysec", "no", "all"}));
  app->add_option("--cuts", options.Cuts, "cuts per setting (default 50)")
      ->type_name("N")
      ->check(CLI::Range(1, 100'000));
  app->add_option("--ballast", options.Ballast,
                  "missiles in the world before the cuts (default 300000)")
      ->type_name("MISSILES")
      ->check(CLI::Range(0, 8'000'000));
  app->add_option("--players", options.Players, "players playing during the cuts (default 4)")
      ->type_name("N")
      ->check(CLI::Range(1, 64));
  app->add_option("--seed", options.Seed, "random seed (default 1)")
      ->type_name("N")
      ->check(CLI::Range(0U, 1'000'000'000U));
  app->add_option("--save-memory", options.Save_Memory,
                  "instead of cuts: the memory and the lock hold of one save of a world of "
                  "this many missiles while a player plays")
      ->type_name("MISSILES")
      ->check(CLI::Range(1, 8'380'000));
  return app;
}

std::string Read_Text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Folder {
 public:
  Folder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tolmane-crash-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw File_Error("mkdtemp: " + pattern);
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The real program in `folder`, its output in files there; killed at the end.
class Server {
 public:
  Server(const Options& options, const Folder& folder, const std::string& mode,
         const std::string& name, std::uint16_t metrics_port = 0)
      : stdout_(folder.File(name + ".out")), stderr_(folder.File(name + ".err")) {
    std::map<std::string, std::string> environment = {
        {"TOLMANE_LISTEN", "127.0.0.1:0"},
        {"TOLMANE_USERS_FILE", folder.File("users.bin")},
        {"TOLMANE_CITIES_FILE", folder.File("cities.txt")},
        {"TOLMANE_WORLD_FILE", folder.File("world.bin")},
        {"TOLMANE_FSYNC", mode},
        {"TOLMANE_SAVE_SECONDS", "1"},
        {"TOLMANE_REGISTRATIONS_PER_HOUR", "0"},
        {"TOLMANE_REQUESTS_PER_SECOND", "0"},
        {"TOLMANE_TEST_SYNC_REPORT", folder.File("synced.txt")},
        // As the unit and the image run it: a fork copies few page tables.
        {"GLIBC_TUNABLES", "glibc.malloc.hugetlb=1"},
    };
    if (metrics_port != 0) {
      environment["TOLMANE_METRICS"] = "127.0.0.1:" + std::to_string(metrics_port);
    }
    pid_ = ::fork();
    if (pid_ < 0) throw Kalvern_Error("fork failed");
    if (pid_ == 0) {
      for (const auto& [variable, value] : environment)
        ::setenv(variable.c_str(), value.c_str(), 1);
      const int out = ::open(stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execl(options.Server.c_str(), options.Server.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The port it chose, from its "Listening on ADDRESS:PORT" line on
    // standard error.
    for (int tries = 0; tries < 12'000; ++tries) {
      const std::string out = Read_Text(stderr_);
      const std::size_t line = out.find("Listening on ");
      if (line != std::string::npos) {
        const std::size_t end = out.find('\n', line);
        if (end != std::string::npos) {
          const std::size_t colon = out.rfind(':', end);
          port_ = static_cast<std::uint16_t>(std::stoi(out.substr(colon + 1, end - colon - 1)));
          return;
        }
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw Kalvern_Error("the server stopped at its start: " + Read_Text(stderr_) +
                            Read_Text(stdout_));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw Kalvern_Error("the server did not listen within 120 s");
  }
  ~Server() { Kill(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // The children of its threads: a save's child while one writes.
  std::vector<pid_t> Children() const {
    std::vector<pid_t> children;
    std::error_code ignored;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ignored)) {
      std::istringstream listed(Read_Text(task.path().string() + "/children"));
      pid_t child = 0;
      while (listed >> child) children.push_back(child);
    }
    return children;
  }
  bool Saving() const { return !Children().empty(); }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string stdout_;
  std::string stderr_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

std::string Player_Name(int player) {
  return "crash player " + std::to_string(player);
}

// A player's answered changes: its WOPR, then each missile armed, with the
// moment each answer arrived.
struct Played {
  std::vector<Clock::time_point> Answers;
};

void Play(std::uint16_t port, int player, Played& played, const std::atomic<bool>& stop) {
  try {
    Load::Client_Options options;
    options.Port = port;
    options.Timeout = std::chrono::milliseconds(20'000);
    Load::Wire_Client client(options);
    if (!client.Login(Player_Name(player), "pw")) return;
    client.Create_Wopr(Wopr_Type());
    played.Answers.push_back(Clock::now());
    Missile_Type missile;
    missile.Charge = 1e-6;
    missile.Position = Paris;
    missile.Target = Paris;
    while (!stop.load()) {
      if (!client.Create_Missile(missile)) return;
      played.Answers.push_back(Clock::now());
    }
  } catch (const std::exception&) {
    // The server is gone.
  }
}

// What the world read back holds of each player's changes.
std::vector<std::size_t> Kept_Changes(const Server& server, int players) {
  std::vector<std::size_t> kept;
  for (int player = 0; player < players; ++player) {
    Load::Client_Options options;
    options.Port = server.Port();
    Load::Wire_Client client(options);
    if (!client.Login(Player_Name(player), "pw")) {
      throw Kalvern_Error(Player_Name(player) + ": LOGIN refused after the restart");
    }
    const std::optional<Wopr_Type> wopr = client.Get_Wopr();
    kept.push_back(wopr ? 1 + wopr->Missiles.size() : 0);
  }
  return kept;
}

// The power cut: what each journal got after its last completed sync is
// gone, and so is the temporary save (renamed only once synced).
void Cut_Power(const Folder& folder) {
  Tolmane::Cut_Journals_To_Synced(folder.Path(), folder.File("synced.txt"));
  std::filesystem::remove(folder.File("world.bin.tmp"));
  std::filesystem::remove(folder.File("synced.txt"));
}

struct Mode_Figures {
  int Cuts = 0;
  int Cuts_While_Saving = 0;
  int Cuts_With_Loss = 0;
  std::uint64_t Answered = 0;
  std::uint64_t Lost = 0;
  std::uint64_t Lost_While_Saving = 0;
  double Oldest_Lost_Ms = 0.0;  // the largest age of a lost change at the cut
  int Failed_Restarts = 0;
};

void Run_Mode(const Options& options, const std::string& mode, const std::string& seed_world,
              std::mt19937& random, Mode_Figures& figures) {
  for (int cut = 0; cut < options.Cuts; ++cut) {
    Folder folder;
    std::filesystem::copy_file(seed_world + ".cities", folder.File("cities.txt"));
    if (options.Ballast > 0) std::filesystem::copy_file(seed_world, folder.File("world.bin"));
    std::vector<Played> played(static_cast<std::size_t>(options.Players));
    bool saving = false;
    Clock::time_point cut_at;
    {
      Server server(options, folder, mode, "play");
      std::atomic<bool> stop{false};
      std::vector<std::thread> players;
      for (int p = 0; p < options.Players; ++p) {
        players.emplace_back(
            [&, p] { Play(server.Port(), p, played[static_cast<std::size_t>(p)], stop); });
      }
      // Saves come every second while the world changes: a random moment
      // within the first few of them.
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 2700));
      saving = server.Saving();
      server.Kill();
      cut_at = Clock::now();
      stop = true;
      for (std::thread& player : players) player.join();
    }
    Cut_Power(folder);
    std::vector<std::size_t> kept;
    try {
      Server again(options, folder, mode, "restart");
      kept = Kept_Changes(again, options.Players);
    } catch (const std::exception& failure) {
      ++figures.Failed_Restarts;
      Put_Line(Format("%s cut %d: the restart failed: %s", mode.c_str(), cut, failure.what()));
      continue;
    }
    ++figures.Cuts;
    if (saving) ++figures.Cuts_While_Saving;
    std::uint64_t lost_here = 0;
    double oldest_here = 0.0;
    for (std::size_t p = 0; p < played.size(); ++p) {
      const std::vector<Clock::time_point>& answers = played[p].Answers;
      figures.Answered += answers.size();
      for (std::size_t change = kept[p]; change < answers.size(); ++change) {
        ++lost_here;
        oldest_here =
            std::max(oldest_here,
                     std::chrono::duration<double, std::milli>(cut_at - answers[change]).count());
      }
    }
    figures.Lost += lost_here;
    if (saving) figures.Lost_While_Saving += lost_here;
    if (lost_here > 0) ++figures.Cuts_With_Loss;
    figures.Oldest_Lost_Ms = std::max(figures.Oldest_Lost_Ms, oldest_here);
  }
}

// The sum and the count of the snapshot's lock hold, from the metrics page.
std::pair<double, double> Snapshot_Hold(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string page;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[65536];
      for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        page.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  ::close(fd);
  const auto value = [&](const std::string& name) {
    const std::size_t at = page.find(name + "{operation=\"snapshot\"} ");
    if (at == std::string::npos) throw Kalvern_Error("no " + name + " in the metrics");
    return std::strtod(page.c_str() + page.find(' ', at) + 1, nullptr);
  };
  return {value("tolmane_database_lock_held_seconds_sum"),
          value("tolmane_database_lock_held_seconds_count")};
}

// A figure of /proc/PID/smaps_rollup, in kB (0 once the process is gone).
std::uint64_t Rollup_Kb(pid_t pid, const std::string& key) {
  return Load::Proc_Figure_Kb("/proc/" + std::to_string(pid) + "/smaps_rollup", key);
}

int Measure_Save_Memory(const Options& options, const std::string& seed_world) {
  Folder folder;
  std::filesystem::copy_file(seed_world + ".cities", folder.File("cities.txt"));
  std::filesystem::copy_file(seed_world, folder.File("world.bin"));
  const std::uint16_t metrics = Load::Free_Loopback_Port();
  Server server(options, folder, "everysec", "save", metrics);
  // Settled: what the world costs before any save.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::uint64_t before_pss = Rollup_Kb(server.Pid(), "Pss");
  const std::uint64_t before_rss = Rollup_Kb(server.Pid(), "Rss");
  const auto [held_before, saves_before] = Snapshot_Hold(metrics);
  std::atomic<bool> stop{false};
  Played played;
  std::thread player([&] { Play(server.Port(), 0, played, stop); });
  // Sampled until a save's child has come and gone (two minutes at most).
  std::uint64_t peak_kb = 0;
  std::uint64_t peak_child_kb = 0;
  bool seen = false;
  int samples = 0;
  for (const auto start = Clock::now(); Clock::now() - start < std::chrono::minutes(2);) {
    const std::vector<pid_t> children = server.Children();
    if (seen && children.empty()) break;
    std::uint64_t total = Rollup_Kb(server.Pid(), "Pss");
    for (const pid_t child : children) {
      const std::uint64_t own = Rollup_Kb(child, "Pss");
      peak_child_kb = std::max(peak_child_kb, own);
      total += own;
    }
    if (!children.empty()) {
      seen = true;
      ++samples;
      peak_kb = std::max(peak_kb, total);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  player.join();
  const auto [held_after, saves_after] = Snapshot_Hold(metrics);
  const double budget_mb = static_cast<double>(Database::Default_World_Budget) / 1e6;
  Put_Line(Format("world: %d missiles of the budget's %.0f MB (default)", options.Save_Memory,
                  budget_mb));
  Put_Line(Format("before the save: Pss %.0f MB, Rss %.0f MB",
                  static_cast<double>(before_pss) / 1e3, static_cast<double>(before_rss) / 1e3));
  if (!seen) {
    Put_Line("no save's child was seen");
    return 1;
  }
  Put_Line(Format(
      "during the save (%d samples): Pss of the program and its child at most %.0f MB, "
      "the child's own at most %.0f MB",
      samples, static_cast<double>(peak_kb) / 1e3, static_cast<double>(peak_child_kb) / 1e3));
  Put_Line(Format("peak / (budget + 512 MB): %.3f; peak / Pss before the save: %.3f",
                  static_cast<double>(peak_kb) * 1e3 /
                      (static_cast<double>(Database::Default_World_Budget) + 512e6),
                  static_cast<double>(peak_kb) / static_cast<double>(before_pss)));
  Put_Line(
      Format("lock held by the save (its snapshot): %.2f ms over %.0f save(s), %zu "
             "missiles armed meanwhile",
             (held_after - held_before) * 1e3 / std::max(1.0, saves_after - saves_before),
             saves_after - saves_before, played.Answers.size()));
  return 0;
}

// The saved world every cut starts from: the ballast WOPRs' missiles.
void Write_Seed_World(const Options& options, const std::string& path) {
  {
    std::ofstream cities(path + ".cities", std::ios::binary);
    cities << Cities;
  }
  if (options.Ballast == 0) return;
  const Tolmane::Population_Load load = Tolmane::Initialize_Populations(path + ".cities");
  Database::Sgbd_Type sgbd;
  Missile_Type missile;
  missile.Charge = 0.01;
  missile.Position = Paris;
  missile.Target = Paris;
  // WOPRs of at most 500,000 missiles each, within a list's bound.
  for (int placed = 0, account = 0; placed < options.Ballast; ++account) {
    Wopr_Type wopr;
    wopr.Charge = 1e9;
    for (int m = 0; m < 500'000 && placed < options.Ballast; ++m, ++placed) {
      wopr.Missiles.Append(missile);
    }
    sgbd.Add_Wopr(To_Text<32>("ballast " + std::to_string(account)), wopr);
  }
  const Tolmane::World_File file(path, std::make_shared<const Tolmane::City_Table>(load.Cities));
  file.Save(sgbd.Snapshot());
}

}  // namespace
}  // namespace Kalvern::Crash

int main(int argc, char** argv) {
  using namespace Kalvern;
  using namespace Kalvern::Crash;
  Options options;
  const std::unique_ptr<CLI::App> app = Command_Line(options);
  if (const auto status = Load::Read_Command_Line(*app, argc, argv, [] {})) return *status;
  ::signal(SIGPIPE, SIG_IGN);
  try {
    Folder seed;
    const std::string seed_world = seed.File("world.bin");
    if (options.Save_Memory > 0) {
      Options measured = options;
      measured.Ballast = options.Save_Memory;
      Write_Seed_World(measured, seed_world);
      return Measure_Save_Memory(measured, seed_world);
    }
    Write_Seed_World(options, seed_world);
    std::mt19937 random(options.Seed);
    Put_Line(
        Format("%d cuts per setting, %d players, a ballast of %d missiles, saves every "
               "second",
               options.Cuts, options.Players, options.Ballast));
    Put_Line(
        "setting   cuts  while saving  with loss  answered  lost  lost while saving  "
        "oldest lost (ms)  failed restarts");
    for (const std::string& mode : options.Modes) {
      Mode_Figures figures;
      Run_Mode(options, mode, seed_world, random, figures);
      Put_Line(Format("%-8s  %4d  %12d  %9d  %8llu  %4llu  %17llu  %16.0f  %15d", mode.c_str(),
                      figures.Cuts, figures.Cuts_While_Saving, figures.Cuts_With_Loss,
                      static_cast<unsigned long long>(figures.Answered),
                      static_cast<unsigned long long>(figures.Lost),
                      static_cast<unsigned long long>(figures.Lost_While_Saving),
                      figures.Oldest_Lost_Ms, figures.Failed_Restarts));
    }
  } catch (const std::exception& failure) {
    Put_Line(std::string("tolmane-crash: ") + failure.what());
    return 1;
  }
  return 0;
}
