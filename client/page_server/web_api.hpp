// The web page's game API: one game session (one connection, logged in as
// one player) and the JSON answers the page asks for. Every call takes the
// one lock, so the web server's threads never overlap on the connection.
// When the game server has closed the session (it ends idle ones when it
// needs their slots) or the connection was lost, the next call logs in again
// by itself, and its answer carries a "notice" saying so in one line.
//
// The client keeps what the page must not lose on a reload: the last
// launch's outcome, and what other players' blasts took from the player
// (cities, armed missiles, the WOPR itself), found by comparing each fetch
// of the WOPR with the one before.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client/connection.hpp"
#include "core/kalvern.hpp"

namespace Kalvern::Client {

struct Session_Login {
  std::string Host = "127.0.0.1";
  std::uint16_t Port = Default_Port;
  std::string User;
  std::string Password;
  std::chrono::milliseconds Timeout = std::chrono::seconds(60);
};

// An answer: the HTTP status and its JSON body. Failures carry
// {"error": {"kind": ..., "message": ...}} with kind one of "game", "usage",
// "connection", "login", "no_wopr", "position".
struct Api_Reply {
  int Status = 200;
  nlohmann::json Body;
};

// Cities listed at most in one answer (the most populous first); counts and
// populations always cover them all. A world of 135,000 cities would make
// the page's map and every answer heavy for nothing a player can see.
inline constexpr std::size_t Max_Listed_Cities = 2000;
// Enemy missiles listed in one answer: every one that threatens the player's
// cities, then the harmless ones up to this many in all.
inline constexpr std::size_t Max_Listed_Enemies = 2000;
// What other players did, kept for the page (the oldest dropped first).
inline constexpr std::size_t Max_Kept_Events = 20;

class Web_Api {
 public:
  explicit Web_Api(Session_Login login);
  ~Web_Api();
  Web_Api(const Web_Api&) = delete;
  Web_Api& operator=(const Web_Api&) = delete;

  // Connects and logs in; throws Client_Error (kind Connection or Login).
  void Connect();

  // The player's WOPR as the server has it now (null when none) with its
  // armed missiles and the version of its city list; what other players did
  // to it lately ("events"); the last launch's outcome ("last_launch").
  Api_Reply State();
  // The player's surviving cities for the map, the most populous first,
  // with the version State names.
  Api_Reply City_Map();
  // The other players' missiles, those threatening the player's cities
  // first (the most people first), each with its threat.
  Api_Reply Enemies();
  // Surviving cities whose names start like `prefix`, most populous first.
  Api_Reply Cities(std::string_view prefix);
  // {"target": TEXT, "charge": NUMBER}: the cities a blast there would reach.
  Api_Reply Preview(std::string_view request);
  // {"position": TEXT}: a new WOPR, at a position or at one of the cities
  // of the player's last WOPR.
  Api_Reply Create(std::string_view request);
  // {"target": TEXT, "charge": NUMBER}: one more armed missile.
  Api_Reply Arm(std::string_view request);
  Api_Reply Launch();
  // Logs in again on a new connection after a loss.
  Api_Reply Reconnect();

  // LOGOUT; never throws. Used on the way out.
  void Logout() noexcept;

 private:
  struct Threat {
    std::size_t Cities = 0;
    std::int64_t Population = 0;
  };

  template <class Action>
  Api_Reply Guarded(Action action);
  Connection& Live();
  void Log_In();
  const Wopr_Type& Current();
  // Takes a fresh fetch of the WOPR, noting what others' blasts took since
  // the last one.
  void Observe(std::optional<Wopr_Type> fresh);
  void Add_Event(nlohmann::json event);
  Threat Threat_Of(const Missile_Type& missile);
  nlohmann::json State_Json();

  const Session_Login login_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  std::optional<Wopr_Type> wopr_;  // as last fetched, kept across logins
  bool wopr_fetched_ = false;      // on this login
  bool wopr_seen_ = false;         // ever
  bool logged_in_again_ = false;   // by the call under way
  std::string cities_version_;     // of wopr_'s city list
  Nation_Manager known_cities_;    // the last list seen: a new WOPR may stand on one
  std::deque<nlohmann::json> events_;
  std::int64_t next_event_ = 1;
  nlohmann::json last_launch_;
  // Threats by a missile's aim and charge, over the list of cities_version_.
  std::unordered_map<std::string, Threat> threats_;
  std::string threats_version_;
};

}  // namespace Kalvern::Client
