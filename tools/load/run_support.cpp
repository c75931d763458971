/*
 * Helpers shared by the load runs for figures, addresses, rules and entry. A player enters by
 * taking a slot of the gate, logging in, releasing the slot and then joining.
 */
#include "tools/load/run_support.hpp"

#include "server/population_loader.hpp"

namespace Kalvern::Load {

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

std::optional<Process_Stats> Server_Stats(const Load_Settings& settings) {
  // A pid of 0 means the server is not known, so no figures are read.
  if (settings.Server_Pid == 0) return std::nullopt;
  try {
    return Read_Process_Stats(settings.Server_Pid);
  } catch (const Kalvern_Error& failure) {
    // A read failure is printed and treated as unknown, so the run goes on.
    Put_Error_Line(std::string("tolmane-load: ") + failure.what());
    return std::nullopt;
  }
}

std::string Stats_Image(const std::optional<Process_Stats>& stats) {
  if (!stats) return "(unknown: give --server-pid)";
  return Format("RSS %s, peak %s, %d threads, %d descriptors", Megabytes(stats->Rss_Kb).c_str(),
                Megabytes(stats->Peak_Kb).c_str(), stats->Threads, stats->Descriptors);
}

Game_Rules Load_Rules(const Load_Settings& settings) {
  // The loader prints its progress lines; they are not part of the report.
  const Line_Capture quiet;
  const Tolmane::Population_Load load = Tolmane::Initialize_Populations(settings.Cities_File);
  return Game_Rules{std::make_shared<const City_Table>(load.Cities), Play_Area{}};
}

Client_Options Options_Of(const Load_Settings& settings, int index) {
  Client_Options options = settings.Client;
  if (options.Host.starts_with("127.") || options.Host == "localhost") {
    options.Source_Address = Format("127.0.%d.%d", 1 + index / 250, 2 + index % 250);
  }
  return options;
}

bool Enter(Player& player, const Client_Options& options, std::counting_semaphore<>& gate,
           Run_Report& report, std::atomic<int>& entered) {
  // Only connecting and the login wait hold a slot. Join_Game runs after the slot is released.
  gate.acquire();
  const bool in = Guarded(report, player.Name(), [&] {
    player.Connect(options);
    player.Finish_Login();
  });
  gate.release();
  if (in) ++entered;
  // A failed login still leaves a connection open from Connect, so it is closed here.
  if (!in) player.Leave();
  // Join_Game runs only after a successful login, and its failure is recorded like any other.
  return in && Guarded(report, player.Name(), [&] { player.Join_Game(); });
}

}  // namespace Kalvern::Load
