// The real server in this process on a free loopback port, well-behaved players that play short
// checked games against it, and the process figures (threads, memory) that show which sessions are
// alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/kalvern-tolmane.hpp"
#include "tools/load/player.hpp"
#include "tools/load/process_stats.hpp"
#include "tools/load/wire_client.hpp"

namespace Kalvern::Robustness {

// Resident memory of this process now, and its peak so far, in KB.
std::int64_t Rss_Kb();
std::int64_t Peak_Kb();
// Whether this build runs under AddressSanitizer or ThreadSanitizer.
bool Sanitized();
// Whether the memory this process holds can be bounded by its resident size:
// not under ThreadSanitizer, whose shadow grows with every byte touched.
bool Memory_Measured();

// Waits (30 seconds at most) until `done()` holds; returns its last answer.
template <class Condition>
bool Wait_Until(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Bytes of requests as a hostile client sends them.
using Bytes = std::vector<std::uint8_t>;
inline Bytes operator+(Bytes left, const Bytes& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}
inline Bytes Code(std::uint8_t code) {
  return {code};
}
inline Bytes Code(Command_Type code) {
  return {static_cast<std::uint8_t>(code)};
}
// The first command: LOGIN with the name and the password "secret", blank-padded.
inline Bytes Login(const std::string& name) {
  return Code(Command_Type::LOGIN) +
         Load::Encoded(To_Free_Text(std::string(View(To_Text<32>(name))))) +
         Load::Encoded(To_Free_Text(std::string(View(To_Text<40>("secret")))));
}

class Live_Server {
 public:
  // The server with `settings`, but on a free port, with its own users.bin
  // and the bundled cities.
  explicit Live_Server(Tolmane::Tolmane_Settings settings = {});
  // Stops the loop; the server then shuts every connection down and waits
  // for its sessions.
  ~Live_Server();
  Live_Server(const Live_Server&) = delete;
  Live_Server& operator=(const Live_Server&) = delete;

  Load::Client_Options Client() const;
  // The same, connecting from `address` (one of 127.0.0.0/8).
  Load::Client_Options Client_From(const std::string& address) const;
  Tolmane::Tolmane_Server& Server() { return *server_; }
  // Session threads alive now: the threads the server's loop has started.
  int Sessions() const;

 private:
  struct Quiet_Lines;
  std::string folder_;
  std::unique_ptr<Quiet_Lines> quiet_;
  std::unique_ptr<Tolmane::Tolmane_Server> server_;
  std::thread loop_;
};

// A player that keeps the rules: its own connection, short games whose every
// answer is checked against the protocol and the game (Load::Player). Missiles
// of other clients may appear among its enemies.
class Good_Player {
 public:
  // From `address` (a loopback address); empty: the system's choice.
  Good_Player(const Live_Server& server, std::string name, const std::string& address = {});

  // Connects, logs in, and creates or adopts its WOPR.
  void Join();
  // One round: arms two missiles, fetches its enemies, launches, fetches its WOPR.
  void Play();
  void Leave() { player_.Leave(); }
  Load::Wire_Client& Client() { return player_.Client(); }

 private:
  Load::Client_Options options_;
  Load::Latency_Log log_;
  Load::Player player_;
};

}  // namespace Kalvern::Robustness
