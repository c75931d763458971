// The launch as a player waits for it, over the protocol. Each world of
// docs/limits.md (bench_worlds.hpp) is built in a real server, run in a child
// process on a free loopback port with its lines going to /dev/null, the way
// players build it: every player logs in, creates its WOPR and arms it one
// MISSILE_CREATE per missile; the launcher last, funded first by one missile
// of negative charge (the protocol's only way to more charge; it fires first
// and hits nothing). Then the launcher sends LAUNCH_ALL and, once answered, a
// WOPR_GET: the wait is from sending LAUNCH_ALL to the WOPR's last byte, less
// a WOPR_GET alone (the median of three sent right after). The bytes are
// taken as they come and decoded after the clock stops; the wait with the
// client's decoding is shown beside it. The same is done
// with the literal launch, in turn with the fast one, each on a world built
// afresh; the figures are medians of the runs. One more fast run writes the
// server's lines to a file, and those lines alone, written the way the server
// writes them into the same sink (/dev/null), give the floor that no launch
// can go below.
//
// Other players' missiles are armed with charge 0: only their positions
// play a part in another player's launch, and so they need no funding.
// Request pacing (TOLMANE_REQUESTS_PER_SECOND), the cap of sessions per
// address and of registrations an hour are turned off in the server, and the
// address's share is the whole budget: the builders come from one address.
//
// usage: protocol_launch_bench [--world existing|reaching] [--runs N] [--only fast|literal]
// (--only runs one launch and gives no ratio: for a profiler's run)
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_worlds.hpp"
#include "core/kalvern.hpp"
#include "tools/load/own_server.hpp"
#include "tools/load/process_stats.hpp"
#include "tools/load/string_format.hpp"
#include "tools/load/wire_client.hpp"

namespace Kalvern::Load {
namespace {

using Clock = std::chrono::steady_clock;
using Database::Launch_Method;
using Database::Wopr_Manager;
using namespace Database::Worlds;

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

struct World {
  std::string Name;
  Wopr_Manager Woprs;  // the launcher last
  std::string Cities_File;
};

// The world's city table as the server's cities file: every city above the
// loader's population threshold, so that all are kept, in order.
void Write_Cities(const Wopr_Manager& woprs, const std::string& file) {
  std::ofstream out(file);
  out << "Country,City,AccentCity,Region,Population,Latitude,Longitude\n";
  const Nation_Manager& cities = woprs[woprs.size() - 1].Nations;
  for (std::size_t i = 0; i < cities.size(); ++i) {
    const Gps_Coordonates_Type& at = cities[i].Position;
    out << Format("xx,city %zu,City %zu,00,%zu,%.9g,%.9g\n", i, i, 300'000 + i,
                  static_cast<double>(Latitude(at.Lat)), static_cast<double>(Longitude(at.Long)));
  }
  if (!out.flush()) throw File_Error("cannot write " + file);
}

// Logs in as the WOPR's owner and creates it where it stands.
void Join(Wire_Client& client, const Wopr_Type& wopr) {
  const std::string name(View(wopr.Name));
  if (!client.Login(name, "bench")) throw Kalvern_Error("login refused for " + name);
  Wopr_Type sent;
  sent.Position = wopr.Position;
  client.Create_Wopr(sent);
}

// Arms every missile of `missiles`, one MISSILE_CREATE each, with a window
// of them in flight: each answer read sends the next request, so that the
// requests carry the acknowledgements of the answers. The server sends its
// small answers as they come (Nagle's algorithm on), so a client that only
// reads would wait for its own delayed acknowledgement (40 ms) before the
// rest of them: the last window's answers are acknowledged at once.
void Arm(Wire_Client& client, const std::vector<Missile_Type>& missiles) {
  constexpr std::size_t Window = 64;
  const auto send = [&](std::size_t m) {
    Write(client.Out(), static_cast<std::uint8_t>(Command_Type::MISSILE_CREATE));
    Write(client.Out(), missiles[m]);
  };
  std::size_t sent = 0;
  for (; sent < std::min(Window, missiles.size()); ++sent) send(sent);
  client.Out().Flush();
  for (std::size_t answered = 0; answered < missiles.size(); ++answered) {
    std::uint8_t answer = 0;
    Read(client.In(), answer);
    if (answer != 1) throw Kalvern_Error("MISSILE_CREATE answered " + std::to_string(answer));
    if (sent < missiles.size()) {
      send(sent++);
      client.Out().Flush();
    } else {
      const int on = 1;
      ::setsockopt(client.Socket(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
  }
}

struct Run {
  // To the WOPR_GET answer's last byte, and to its decoding by the client.
  double Launch_And_Get_Ms = 0.0;
  double Get_Ms = 0.0;
  double Wait_Ms = 0.0;
  double Wait_Decoded_Ms = 0.0;
  // The server's CPU time over the same requests, less a WOPR_GET's.
  double Cpu_Ms = 0.0;
  double Build_Seconds = 0.0;
  Wopr_Type Outcome;
};

// Room for the largest answer of these worlds, its pages touched before any
// timing: the answer after the launch, larger than any before it, would
// otherwise be the only one to take fresh pages from the system.
constexpr std::size_t Answer_Room = 64u << 20;

struct Timed_Get {
  double Last_Byte_Ms = 0.0;
  double Decoded_Ms = 0.0;
  double Cpu_Ms = 0.0;
  std::optional<Wopr_Type> Wopr;
};

Run Run_Once(const World& world, Launch_Method method, const std::string& output_file = "") {
  Own_Server_Options server_options;
  server_options.Cities_File = world.Cities_File;
  server_options.Launch = method;
  server_options.Output_File = output_file;
  const Own_Server server(server_options);
  Client_Options options;
  options.Port = server.Port();
  options.Timeout = std::chrono::milliseconds(3'600'000);

  const auto started = Clock::now();
  const Wopr_Manager& woprs = world.Woprs;
  for (std::size_t i = 0; i + 1 < woprs.size(); ++i) {
    Wire_Client player(options);
    Join(player, woprs[i]);
    std::vector<Missile_Type> missiles;
    for (Missile_Type missile : woprs[i].Missiles) {
      missile.Charge = 0.0;
      missiles.push_back(missile);
    }
    Arm(player, missiles);
  }
  const Wopr_Type& planned = woprs[woprs.size() - 1];
  Wire_Client launcher(options);
  Join(launcher, planned);
  std::vector<Missile_Type> missiles;
  double cost = 0.0;
  for (const Missile_Type& missile : planned.Missiles) cost += missile.Charge;
  Missile_Type funding;
  funding.Charge = -(cost + 1.0);
  missiles.push_back(funding);
  for (const Missile_Type& missile : planned.Missiles) missiles.push_back(missile);
  Arm(launcher, missiles);
  const std::optional<Wopr_Type> armed = launcher.Get_Wopr();
  if (!armed || armed->Missiles.size() != missiles.size()) {
    throw Kalvern_Error("the launcher was not armed with every missile");
  }
  Run run;
  run.Build_Seconds = std::chrono::duration<double>(Clock::now() - started).count();

  std::vector<std::uint8_t> answer(Answer_Room);
  answer.clear();
  const auto cpu_ms = [&] { return static_cast<double>(Cpu_Nanoseconds(server.Pid())) / 1e6; };
  // A WOPR_GET timed from `start` (and the server's CPU from `cpu_start`).
  const auto timed_get = [&](Clock::time_point start, double cpu_start) {
    Timed_Get get;
    const bool found = launcher.Get_Wopr_Bytes(answer);
    get.Last_Byte_Ms = Milliseconds(Clock::now() - start);
    if (found) get.Wopr = Wire_Client::Decode_Wopr(answer);
    get.Decoded_Ms = Milliseconds(Clock::now() - start);
    get.Cpu_Ms = cpu_ms() - cpu_start;
    return get;
  };

  const double cpu_before = cpu_ms();
  const auto sent = Clock::now();
  launcher.Launch_All();
  Timed_Get after = timed_get(sent, cpu_before);
  if (!after.Wopr) throw Kalvern_Error("the launcher's WOPR is gone");
  if (answer.size() > Answer_Room) throw Kalvern_Error("the answer outgrew its room");
  run.Launch_And_Get_Ms = after.Last_Byte_Ms;
  run.Outcome = std::move(*after.Wopr);
  std::vector<double> gets;
  std::vector<double> gets_decoded;
  std::vector<double> get_cpu;
  for (int i = 0; i < 3; ++i) {
    const Timed_Get alone = timed_get(Clock::now(), cpu_ms());
    gets.push_back(alone.Last_Byte_Ms);
    gets_decoded.push_back(alone.Decoded_Ms);
    get_cpu.push_back(alone.Cpu_Ms);
  }
  run.Get_Ms = Median(gets);
  run.Wait_Ms = run.Launch_And_Get_Ms - run.Get_Ms;
  run.Wait_Decoded_Ms = after.Decoded_Ms - Median(gets_decoded);
  run.Cpu_Ms = after.Cpu_Ms - Median(get_cpu);
  return run;
}

// The lines of the one launch in a server's output: from "Tolmane : launch
// Logname" to "Tolmane : launch Logname OK", both included.
std::vector<std::string> Launch_Lines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "Tolmane : launch Logname") inside = true;
    if (inside) lines.push_back(line);
    if (line == "Tolmane : launch Logname OK") break;
  }
  if (lines.empty() || lines.back() != "Tolmane : launch Logname OK") {
    throw Kalvern_Error("no whole launch in " + file);
  }
  return lines;
}

// The lines written as the server writes a launch's (in blocks of whole
// lines) into /dev/null, its standard output in these runs.
double Lines_Alone_Ms(const std::vector<std::string>& lines) {
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  const auto start = Clock::now();
  {
    Line_Batch batch;
    for (const std::string& line : lines) batch.Put(line);
  }
  const double elapsed = Milliseconds(Clock::now() - start);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return elapsed;
}

bool Same_Outcome(const Wopr_Type& left, const Wopr_Type& right) {
  return left.Charge == right.Charge && left.Destroyed_Woprs == right.Destroyed_Woprs &&
         left.Captured_Missiles == right.Captured_Missiles &&
         left.Destroyed_Missiles == right.Destroyed_Missiles && left.Nations == right.Nations &&
         left.Missiles == right.Missiles;
}

const char* Name_Of(Launch_Method method) {
  return method == Launch_Method::Fast ? "fast" : "literal";
}

// Returns false when the fast and literal launches disagreed.
bool Measure(const World& world, int runs, const std::string& folder, double target,
             const std::vector<Launch_Method>& methods) {
  std::size_t armed = 0;
  for (std::size_t i = 0; i + 1 < world.Woprs.size(); ++i) armed += world.Woprs[i].Missiles.size();
  const std::size_t fired = world.Woprs[world.Woprs.size() - 1].Missiles.size();
  Put_Line(Format(
      "world %s: %zu other WOPRs holding %zu missiles and %zu cities each; %zu fired "
      "(and the funding missile)",
      world.Name.c_str(), world.Woprs.size() - 1, armed, world.Woprs[0].Nations.size(), fired));
  std::vector<double> waits[2];
  std::vector<double> waits_decoded[2];
  std::vector<double> cpus[2];
  std::optional<Wopr_Type> outcomes[2];
  bool alike = true;
  for (int r = 0; r < runs; ++r) {
    for (const Launch_Method method : methods) {
      const Run run = Run_Once(world, method);
      const auto m = static_cast<std::size_t>(method == Launch_Method::Literal);
      waits[m].push_back(run.Wait_Ms);
      waits_decoded[m].push_back(run.Wait_Decoded_Ms);
      cpus[m].push_back(run.Cpu_Ms);
      if (!outcomes[m]) outcomes[m] = run.Outcome;
      alike = alike && Same_Outcome(*outcomes[m], run.Outcome);
      Put_Line(
          Format("  run %d %-7s: LAUNCH_ALL to the WOPR_GET answer's last byte %.1f ms, "
                 "WOPR_GET alone %.1f ms: launch as waited %.1f ms (%.1f with the client's "
                 "decoding), server CPU %.1f ms (world built in %.1f s)",
                 r + 1, Name_Of(method), run.Launch_And_Get_Ms, run.Get_Ms, run.Wait_Ms,
                 run.Wait_Decoded_Ms, run.Cpu_Ms, run.Build_Seconds));
    }
  }
  if (methods.size() < 2) return alike;
  alike = alike && Same_Outcome(*outcomes[0], *outcomes[1]);
  const double fast = Median(waits[0]);
  const double literal = Median(waits[1]);
  Put_Line(
      Format("  as waited: fast %.1f ms, literal %.0f ms (medians of %d): literal / fast = "
             "%.0f (target at least %.0f)",
             fast, literal, runs, fast > 0 ? literal / fast : 0.0, target));
  const double fast_decoded = Median(waits_decoded[0]);
  const double literal_decoded = Median(waits_decoded[1]);
  Put_Line(Format(
      "  as waited with the client's decoding: fast %.1f ms, literal %.0f ms: "
      "literal / fast = %.0f",
      fast_decoded, literal_decoded, fast_decoded > 0 ? literal_decoded / fast_decoded : 0.0));
  const double fast_cpu = Median(cpus[0]);
  const double literal_cpu = Median(cpus[1]);
  Put_Line(
      Format("  server CPU: fast %.1f ms, literal %.0f ms (medians of %d): literal / fast = "
             "%.0f",
             fast_cpu, literal_cpu, runs, fast_cpu > 0 ? literal_cpu / fast_cpu : 0.0));

  const std::string output = folder + "/lines.txt";
  Run_Once(world, Launch_Method::Fast, output);
  const std::vector<std::string> lines = Launch_Lines(output);
  std::size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size() + 1;
  std::vector<double> alone;
  for (int r = 0; r < runs; ++r) alone.push_back(Lines_Alone_Ms(lines));
  const double floor = Median(alone);
  Put_Line(
      Format("  its lines: %zu (%zu bytes), written alone into /dev/null in %.2f ms (median "
             "of %d): fast launch / lines alone = %.1f as waited, %.1f in server CPU (aim at "
             "most 2)",
             lines.size(), bytes, floor, runs, floor > 0 ? fast / floor : 0.0,
             floor > 0 ? fast_cpu / floor : 0.0));
  const Wopr_Type& after = *outcomes[0];
  Put_Line(
      Format("  outcome: %d WOPRs and %d missiles destroyed, %d captured, %zu cities left; "
             "fast and literal %s",
             after.Destroyed_Woprs, after.Destroyed_Missiles, after.Captured_Missiles,
             after.Nations.size(), alike ? "alike" : "DIFFER"));
  return alike;
}

int Bench_Main(const std::vector<std::string>& arguments) {
  std::string only;
  int runs = 3;
  std::vector<Launch_Method> methods = {Launch_Method::Fast, Launch_Method::Literal};
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--world" && i + 1 < arguments.size()) {
      only = arguments[++i];
    } else if (arguments[i] == "--runs" && i + 1 < arguments.size()) {
      runs = std::max(1, std::atoi(arguments[++i].c_str()));
    } else if (arguments[i] == "--only" && i + 1 < arguments.size() &&
               (arguments[i + 1] == "fast" || arguments[i + 1] == "literal")) {
      methods = {arguments[++i] == "fast" ? Launch_Method::Fast : Launch_Method::Literal};
    } else {
      Put_Error_Line(
          "usage: protocol_launch_bench [--world existing|reaching] [--runs N] "
          "[--only fast|literal]");
      return 2;
    }
  }
  // The builders all come from one address, as fast as the server answers.
  ::setenv("TOLMANE_REQUESTS_PER_SECOND", "0", 1);
  ::setenv("TOLMANE_MAX_PER_ADDRESS", "0", 1);
  ::setenv("TOLMANE_REGISTRATIONS_PER_HOUR", "0", 1);
  // The whole world comes from that address: its share is the whole budget.
  ::setenv("TOLMANE_ADDRESS_SHARE", "1G", 1);
  std::string folder = (std::filesystem::temp_directory_path() / "protocol-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) throw File_Error("cannot create a temporary folder");
  struct Remove {
    std::string Folder;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(Folder, ignored);
    }
  } remove{folder};

  Put_Line(
      Format("protocol launch benchmark: every run on a world built afresh over the wire in "
             "a real server, its lines to /dev/null; pacing off "
             "(TOLMANE_REQUESTS_PER_SECOND=0)"));
  bool alike = true;
  const struct {
    const char* Name;
    Wopr_Manager (*Make)();
    double Target;
  } worlds[] = {
      {"existing", [] { return Launch_World(false); }, 1000},
      {"reaching", Reach_World, 300},
  };
  for (const auto& plan : worlds) {
    if (!only.empty() && only != plan.Name) continue;
    World world{plan.Name, plan.Make(), folder + "/" + plan.Name + "-cities.txt"};
    Write_Cities(world.Woprs, world.Cities_File);
    alike = Measure(world, runs, folder, plan.Target, methods) && alike;
  }
  return alike ? 0 : 1;
}

}  // namespace
}  // namespace Kalvern::Load

int main(int argc, char** argv) {
  try {
    return Kalvern::Load::Bench_Main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& failure) {
    Kalvern::Put_Error_Line(std::string("protocol_launch_bench: ") + failure.what());
    return 1;
  }
}
