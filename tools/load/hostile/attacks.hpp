// The attacks of the load program's hostile mode. Each one, once started,
// keeps up its worst in a thread of its own until it is stopped, from one
// loopback address of its own, while honest players play on the same server.
// Every missile an attacker registers stands where its WOPR stands, so that a
// blast that destroys an attacker's WOPR destroys its missiles first: honest
// players never capture them. Not thread safe: one thread starts and stops
// an attack.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/load/answer_checks.hpp"
#include "tools/load/wire_client.hpp"

namespace Kalvern::Load {

struct Attack_Settings {
  Client_Options Client;  // the server, with the attacker's source address
  Play_Area Area;
  // The crowded-world launch: missiles parked in the world, and fired next to them.
  std::size_t Crowd_Parked = 1'000'000;
  std::size_t Crowd_Fired = 100'000;
  // WOPRs registered before the WOPR_GET flood, so that each request meets a full world.
  std::size_t Full_World_Woprs = 20'000;
  // The server's metrics endpoint (on the server's host); 0: none, and its flood is skipped.
  std::uint16_t Metrics_Port = 0;
};

class Attack {
 public:
  explicit Attack(const Attack_Settings& settings) : settings_(settings) {}
  // Stop first: a running attack cannot be destroyed.
  virtual ~Attack() = default;
  Attack(const Attack&) = delete;
  Attack& operator=(const Attack&) = delete;

  virtual const char* Name() const = 0;
  // Puts the attack in place and leaves it running.
  void Start();
  // Ends it and lets go of every connection it holds.
  void Stop();
  // What it did, in one line.
  virtual std::string Summary() const = 0;

 protected:
  // Runs in the attack's thread until Stopping(); Prepare runs first, in
  // the caller's thread, and has the attack in place when it returns.
  virtual void Prepare() {}
  virtual void Keep_Up() = 0;
  // Unblocks Keep_Up when it may be stuck in a call (a shut-down socket).
  virtual void Interrupt() {}
  // Lets go of the connections, once Keep_Up has returned.
  virtual void Release() {}
  bool Stopping() const { return stopping_.load(); }
  // Sleeps about `ms` milliseconds, less when the attack stops.
  void Pause(int ms) const;

  Attack_Settings settings_;

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// In the order the hostile mode runs them.
std::vector<std::unique_ptr<Attack>> Make_Attacks(const Attack_Settings& settings);

}  // namespace Kalvern::Load
