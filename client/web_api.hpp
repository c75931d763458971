// The web page's game API: one game session (one connection, logged in as
// one player) and the JSON answers the page asks for. Every call takes the
// one lock, so the web server's threads never overlap on the connection.
// When the game server has closed the session (it ends idle ones when it
// needs their slots) or the connection was lost, the next call logs in again
// by itself, and its answer carries a "notice" saying so in one line.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "connection.hpp"
#include "kalvern.hpp"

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
inline constexpr std::size_t Max_Listed_Enemies = 2000;
// Missiles whose reach over the player's cities is worked out per answer.
inline constexpr std::size_t Max_Assessed_Missiles = 500;

class Web_Api {
 public:
  explicit Web_Api(Session_Login login);
  ~Web_Api();
  Web_Api(const Web_Api&) = delete;
  Web_Api& operator=(const Web_Api&) = delete;

  // Connects and logs in; throws Client_Error (kind Connection or Login).
  void Connect();

  // The player's WOPR as the server has it now (null when none), with its
  // most populous cities and its armed missiles.
  Api_Reply State();
  Api_Reply Enemies();
  // Surviving cities whose names start like `prefix`, most populous first.
  Api_Reply Cities(std::string_view prefix);
  // {"target": TEXT, "charge": NUMBER}: the cities a blast there would reach.
  Api_Reply Preview(std::string_view request);
  // {"position": TEXT}: a new WOPR.
  Api_Reply Create(std::string_view request);
  // {"target": TEXT, "charge": NUMBER}: one more armed missile.
  Api_Reply Arm(std::string_view request);
  Api_Reply Launch();
  // Logs in again on a new connection after a loss.
  Api_Reply Reconnect();

  // LOGOUT; never throws. Used on the way out.
  void Logout() noexcept;

 private:
  template <class Action>
  Api_Reply Guarded(Action action);
  Connection& Live();
  void Log_In();
  const Wopr_Type& Current();
  nlohmann::json State_Json() const;

  const Session_Login login_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  std::optional<Wopr_Type> wopr_;  // as last fetched
  bool wopr_fetched_ = false;
  bool logged_in_again_ = false;  // by the call under way
  bool wopr_before_login_ = false;  // whether the WOPR was known before it
};

}  // namespace Kalvern::Client
