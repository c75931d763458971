// Tells the service manager how the server stands, by systemd's notify
// protocol: each message is one datagram of `NAME=value` lines sent to the
// AF_UNIX socket that NOTIFY_SOCKET names (a path, or an abstract name
// written with a leading '@'). "READY=1" once the port is open, "STATUS=..."
// when the sessions or WOPRs change, "WATCHDOG=1" while the server loop
// turns, "STOPPING=1" when a stop begins.
//
// Written directly rather than through libsystemd's sd_notify: the protocol
// is a documented, stable datagram of text, and the program then runs the
// same with or without systemd's library in the image it is shipped in.
//
// Without NOTIFY_SOCKET (not started as a Type=notify service) every call
// does nothing. A message that cannot be sent is dropped: the service
// manager's own time-outs then tell the operator. Thread safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "server/settings_env.hpp"

namespace Kalvern::Tolmane {

class Service_Notifier {
 public:
  // Silent: no service manager to tell.
  Service_Notifier() = default;
  // From NOTIFY_SOCKET, and WATCHDOG_USEC when WATCHDOG_PID is unset or
  // names this process.
  static Service_Notifier From(const Environment& environment);
  // To `socket` ("" silent; "@name" abstract), pinging the watchdog every
  // half of `watchdog` when one is given.
  Service_Notifier(std::string socket, std::optional<std::chrono::microseconds> watchdog);
  ~Service_Notifier();
  Service_Notifier(const Service_Notifier&) = delete;
  Service_Notifier& operator=(const Service_Notifier&) = delete;

  bool Active() const { return socket_ >= 0; }
  std::optional<std::chrono::microseconds> Watchdog() const { return watchdog_; }

  // "READY=1" with the first status line.
  void Ready(const std::string& status);
  // The status line, sent only when it differs from the last one sent.
  void Status(const std::string& status);
  // "WATCHDOG=1", when half the watchdog interval has passed since the last.
  void Keep_Alive();
  // "STOPPING=1" with a status line saying so.
  void Stopping(const std::string& status);

 private:
  void Send(const std::string& message);

  std::mutex mutex_;
  int socket_ = -1;
  std::string address_;  // the socket address's path, '\0' first when abstract
  std::optional<std::chrono::microseconds> watchdog_;
  std::chrono::steady_clock::time_point last_ping_{};
  std::string last_status_;
};

// The status line: "N sessions, M WOPRs".
std::string Service_Status(std::int64_t sessions, std::int64_t woprs);

}  // namespace Kalvern::Tolmane
