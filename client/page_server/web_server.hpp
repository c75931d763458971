// The player's web page and its API over HTTP, for one game session. Only
// its owner can drive it: every API request carries the random token printed
// at start in the X-Tolmane-Token header (the page keeps it in its tab's
// sessionStorage; no cookie, since cookies are shared between ports), and
// every request's Host (and Origin, when sent) must name the listening
// address, so neither another web page nor a rebound host name can act for
// the player. One client holds its port alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "encoding/connection_gate.hpp"

namespace Kalvern::Client {

class Web_Api;
class Http_Request;
struct Http_Answer;

inline constexpr std::uint16_t Default_Web_Port = 5873;
inline constexpr const char* Token_Header = "X-Tolmane-Token";
// On an action's answer: the ETag /api/state gives the state it carries.
inline constexpr const char* State_Tag_Header = "X-Tolmane-State-ETag";

struct Listen_Address {
  std::string Host = "127.0.0.1";  // a name or an address; IPv6 without brackets
  std::uint16_t Port = Default_Web_Port;
};

// "ADDR:PORT" or "[IPV6]:PORT" (PORT 0: any free port). Throws Client_Error
// (kind Usage) for anything else, and for a wildcard address, which no
// browser's Host could name.
Listen_Address Parse_Listen_Address(std::string_view text);

// 128 random bits from the system's random source, as 32 hex digits.
std::string New_Token();

class Web_Server {
 public:
  // A request head has `head_time` to arrive (TOLMANE_HTTP_HEAD_SECONDS).
  Web_Server(Web_Api& api, Listen_Address address, std::string token,
             std::chrono::milliseconds head_time = Default_Head_Time);
  ~Web_Server();
  Web_Server(const Web_Server&) = delete;
  Web_Server& operator=(const Web_Server&) = delete;

  // Takes the port; throws Client_Error (kind Usage) when it cannot, also
  // when another program (another client) holds it.
  // Ignores SIGPIPE from then on, for the whole process.
  void Bind();
  std::uint16_t Port() const { return port_; }
  // "ADDR:PORT", as a browser's Host header names it.
  std::string Authority() const;
  // The address to open: http://ADDR:PORT/?token=T
  std::string Url() const;

  // Serves until Stop. Thread safe with Stop.
  void Run();
  // Ends Run (also when called before Run has started). Thread safe.
  void Stop();

 private:
  // Every answer, with the headers that keep it out of other pages' frames.
  Http_Answer Answer(Web_Api& api, const Http_Request& request) const;
  Http_Answer Route(Web_Api& api, const Http_Request& request) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
  Listen_Address address_;
  std::string token_;
  std::uint16_t port_ = 0;
};

// The `web` command: serves the page for `api`'s session on `address`,
// prints the one line "Open http://ADDR:PORT/?token=T", and ends cleanly on
// Ctrl-C (SIGINT) or SIGTERM. Returns the exit status.
int Serve_Web(Web_Api& api, const Listen_Address& address,
              std::chrono::milliseconds head_time = Default_Head_Time);

}  // namespace Kalvern::Client
