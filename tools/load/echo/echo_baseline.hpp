// The echo baseline of the load run: the same players, connecting the same
// way (each from its own loopback address, at most the ramp window waiting
// at a time), play the exchanges they played against the game server again,
// request for request and byte count for byte count, against the echo
// server; so the run's figures come with those of a server that does no
// work, measured in the same run on the same machine.
#pragma once

#include <cstddef>
#include <vector>

#include "tools/load/latency.hpp"
#include "tools/load/load_run.hpp"
#include "tools/load/player.hpp"

namespace Kalvern::Load {

// What one player played against the game server: its exchanges, and which
// of them were its rounds (played with every player in session).
struct Played {
  std::vector<Exchange> Exchanges;
  std::size_t Rounds_Begin = 0;
  std::size_t Rounds_End = 0;
};

struct Echo_Figures {
  Latency_Log Log;
  std::size_t Round_Requests = 0;
  double Play_Seconds = 0.0;
  Run_Report Report;  // failed players (connection lost, no answer in time)
};

// Plays `played` against the echo server on settings.Echo_Port, one thread
// per player as in the load run.
void Play_Echo_Baseline(const Load_Settings& settings, const std::vector<Played>& played,
                        Echo_Figures& figures);

}  // namespace Kalvern::Load
