// What the load, soak and hostile runs share: the game's rules for checking
// answers, players' addresses and their way in, failures recorded rather
// than thrown, the server's process figures and the report's formatting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <semaphore>
#include <string>

#include "tools/load/load_run.hpp"
#include "tools/load/player.hpp"
#include "tools/load/process_stats.hpp"
#include "tools/load/string_format.hpp"

namespace Kalvern::Load {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration duration);

// The server's figures, when its pid is known and readable.
std::optional<Process_Stats> Server_Stats(const Load_Settings& settings);
std::string Stats_Image(const std::optional<Process_Stats>& stats);

// The rules of a run over the server's cities file.
Game_Rules Load_Rules(const Load_Settings& settings);

// Runs `step`, recording a failure in the report; false when it failed.
template <class Step>
bool Guarded(Run_Report& report, const std::string& name, Step step) {
  try {
    step();
    return true;
  } catch (const Wrong_Answer& failure) {
    report.Wrong(failure.what());
  } catch (const std::exception& failure) {
    report.Failed(name + ": " + failure.what());
  }
  return false;
}

// The client options of player `index` (from 0): against a server on
// loopback, each player connects from its own address 127.0.0.2,
// 127.0.0.3, ..., as real players come from many hosts, so that the
// server's cap of sessions per address is not what the run measures.
Client_Options Options_Of(const Load_Settings& settings, int index);

// Connects and logs in, at most `gate`'s count of players waiting at a time,
// then joins the game.
bool Enter(Player& player, const Client_Options& options, std::counting_semaphore<>& gate,
           Run_Report& report, std::atomic<int>& entered);

}  // namespace Kalvern::Load
