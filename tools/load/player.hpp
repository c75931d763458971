// One load player: a name, a connection, and what the player knows of its own
// WOPR, so that every answer can be checked against the game's rules as well
// as the protocol's. Only the player acts on its WOPR (names are never shared
// between players at the same time), so it can predict the WOPR's charge
// exactly and knows that its counters only grow. Other players' blasts may
// remove its cities and missiles, or the whole WOPR; the player then creates
// a new one. Not thread safe: one thread drives a player.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tools/load/answer_checks.hpp"
#include "tools/load/latency.hpp"
#include "tools/load/wire_client.hpp"

namespace Kalvern::Load {

// Counts of a run, shared by every player. Thread safe.
class Run_Report {
 public:
  // An answer the protocol or the game does not allow.
  void Wrong(const std::string& what);
  // A player that could not go on (no answer in time, connection lost).
  void Failed(const std::string& what);
  std::size_t Wrong_Count() const;
  std::size_t Failed_Count() const;
  // The first few messages, for the report.
  std::vector<std::string> Examples() const;

 private:
  mutable std::mutex lock_;
  std::size_t wrong_ = 0;
  std::size_t failed_ = 0;
  std::vector<std::string> examples_;
};

// One request of a player as it crossed the wire: what it was and how many
// bytes went each way (the echo baseline plays them again).
struct Exchange {
  Request_Kind Kind = Request_Kind::Session_Start;
  std::uint32_t Sent = 0;
  std::uint32_t Answered = 0;
};

struct Game_Rules {
  std::shared_ptr<const City_Table> Cities;
  Play_Area Area;
  // Other clients than load players may arm missiles: ENEMY_GET is then
  // checked for its shape only.
  bool Foreign_Enemies = false;
};

class Player {
 public:
  Player(std::string name, const Game_Rules& rules, Latency_Log& log, std::uint32_t seed);

  const std::string& Name() const { return name_; }
  // Where the round trips go from now on.
  void Set_Log(Latency_Log& log) { log_ = &log; }
  // Appends every request from now on (the login included) to `record`;
  // nullptr stops.
  void Record_Into(std::vector<Exchange>* record) { record_ = record; }
  bool Connected() const { return client_ != nullptr; }
  Wire_Client& Client() { return *client_; }

  // Connects and sends LOGIN without waiting for the answer.
  void Connect(const Client_Options& options);
  // Waits for the LOGIN answer (the session has started); throws
  // Wrong_Answer when the login is refused.
  void Finish_Login();
  // Fetches the player's WOPR and adopts it, or creates one.
  void Join_Game();
  // Arms `missiles` missiles, fetches the enemies, launches, fetches the
  // WOPR; creates a new WOPR first when the last one was destroyed.
  void Play_Round(int missiles);
  // Closes the connection; the player may connect again later.
  void Leave();

  std::size_t Requests() const { return requests_; }

 private:
  template <class Call>
  auto Timed(Request_Kind kind, Call call);
  void Create_Wopr();
  void Fetch_And_Check();
  void Check(bool allowed, const std::string& what);
  void Note(Request_Kind kind, std::uint64_t sent_before, std::uint64_t read_before);

  std::string name_;
  const Game_Rules& rules_;
  Latency_Log* log_;
  std::vector<Exchange>* record_ = nullptr;
  std::mt19937 random_;
  std::unique_ptr<Wire_Client> client_;
  std::chrono::steady_clock::time_point connected_at_;
  std::size_t requests_ = 0;

  // What the player knows of its WOPR.
  bool has_wopr_ = false;
  Wopr_Type sent_;  // as created (or adopted): the fields the server keeps as sent
  double charge_ = 0.0;
  std::int32_t destroyed_woprs_ = 0;
  std::int32_t captured_missiles_ = 0;
  std::int32_t destroyed_missiles_ = 0;
  std::size_t cities_ = 0;
};

}  // namespace Kalvern::Load
