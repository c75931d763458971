// The load and soak runs of tolmane-load against one server on loopback.
//
// Load: the players connect (at most Ramp_Window of them waiting for their
// session at a time, so that the listen backlog never overflows), each from
// its own loopback address when the server is on loopback, log in and create or adopt a WOPR; once
// all are in session they play their rounds at the same time (arm, fetch enemies, launch, fetch the
// WOPR). Then one more player connects: it must not be served while every slot is in session, and
// must be served once a player leaves. Reports requests per second, round-trip percentiles, the
// server's peak memory and the answers the protocol does not allow (there must be none).
//
// Soak: the same players, for a bounded time, each leaving after a few
// rounds and coming back under another name of a fixed pool, so that
// sessions start and end all the time. Reports the server's memory after the
// first minute and at the end, its threads and descriptors with every slot
// in session at the start and at the end, and whether a full house could
// still be served at the end (every slot reclaimed).
//
// Load with an echo baseline (Echo_Port set): every player's requests and
// the bytes of their answers are recorded, then played again against the echo
// server (echo_baseline.hpp), and the report gives the run's requests per
// second, p99 round trip and WOPR_GET p50 as multiples of the echo's.
//
// Both print their report through Put_Line and their progress on standard
// error, and return the exit status: 0 when there was no wrong answer, no
// failed player and every bound held.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tools/load/wire_client.hpp"

namespace Kalvern::Load {

struct Load_Settings {
  Client_Options Client;
  pid_t Server_Pid = 0;  // 0: the server's figures are not read
  int Clients = 250;
  int Rounds = 10;
  int Missiles = 3;  // per round
  int Ramp_Window = 14;
  // No round starts after this time from the start of the run.
  std::chrono::seconds Time_Limit{1800};
  std::chrono::seconds Soak{0};
  // Soak: a player stays for 1 .. Stay_Rounds rounds, with Think between them.
  int Stay_Rounds = 40;
  std::chrono::milliseconds Think{200};
  // Hostile mode: how long each attack (and the run without one) lasts, and
  // the size of the crowded-world launch.
  std::chrono::seconds Phase{20};
  std::size_t Crowd_Parked = 1'000'000;
  std::size_t Crowd_Fired = 100'000;
  // The echo server's port; 0: no echo baseline.
  std::uint16_t Echo_Port = 0;
  std::size_t Full_World_Woprs = 20'000;
  // The server's metrics endpoint, flooded in its phase; 0: none.
  std::uint16_t Metrics_Port = 0;
  std::string Name_Prefix = "load";
  std::string Cities_File = "data/worldcitiespop.txt";
  std::uint32_t Seed = 1;
};

int Run_Load(const Load_Settings& settings);
int Run_Soak(const Load_Settings& settings);
// Hostile mode: the players play rounds while one attacker runs each attack
// of attacks.hpp in turn; see hostile_run.cpp.
int Run_Hostile(const Load_Settings& settings);

}  // namespace Kalvern::Load
