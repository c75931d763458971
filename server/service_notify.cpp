/*
 * Tells the service manager about the server by datagrams on a Unix socket. From reads the
 * environment and keeps the watchdog interval only when it is meant for this process. The
 * constructor checks the address and opens a close-on-exec datagram socket, and drops the watchdog
 * when either fails. Ready, Status, Keep_Alive and Stopping record the last status or ping under
 * the mutex and pass the message to Send, which builds the address on each call and ignores what
 * sendto returns.
 */
#include "server/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstring>

namespace Kalvern::Tolmane {
namespace {

// A whole number of the text's full length, nothing otherwise.
std::optional<std::uint64_t> Whole(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Partial or signed text is refused: "12x", "-1" and "" all give nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Service_Notifier Service_Notifier::From(const Environment& environment) {
  const std::optional<std::string> socket = environment.Get("NOTIFY_SOCKET");
  if (!socket) return Service_Notifier();
  std::optional<std::chrono::microseconds> watchdog;
  const std::optional<std::string> usec = environment.Get("WATCHDOG_USEC");
  const std::optional<std::string> pid = environment.Get("WATCHDOG_PID");
  // WATCHDOG_PID names the process the watchdog watches: a child that
  // inherited the variables is not it.
  const bool ours = !pid || Whole(*pid) == static_cast<std::uint64_t>(::getpid());
  if (usec && ours) {
    // A zero or unparsable WATCHDOG_USEC leaves the watchdog off.
    if (const std::optional<std::uint64_t> value = Whole(*usec); value && *value > 0) {
      watchdog = std::chrono::microseconds(*value);
    }
  }
  return Service_Notifier(*socket, watchdog);
}

Service_Notifier::Service_Notifier(std::string socket,
                                   std::optional<std::chrono::microseconds> watchdog)
    : address_(std::move(socket)), watchdog_(watchdog) {
  // Only a path or an abstract name; one that does not fit sockaddr_un is
  // no socket of a service manager.
  if (address_.empty() || (address_[0] != '/' && address_[0] != '@') ||
      address_.size() >= sizeof(sockaddr_un::sun_path)) {
    watchdog_.reset();
    return;
  }
  // The leading '\0' is how the kernel marks an abstract name, and Send tests it to choose the
  // length.
  if (address_[0] == '@') address_[0] = '\0';
  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // With socket_ left at -1, Active is false and every Send returns at once.
  if (socket_ < 0) watchdog_.reset();
}

Service_Notifier::~Service_Notifier() {
  if (socket_ >= 0) ::close(socket_);
}

void Service_Notifier::Ready(const std::string& status) {
  const std::lock_guard lock(mutex_);
  last_status_ = status;
  // Resetting the ping time here makes the first WATCHDOG=1 wait half an interval after READY.
  last_ping_ = std::chrono::steady_clock::now();
  Send("READY=1\nSTATUS=" + status);
}

void Service_Notifier::Status(const std::string& status) {
  const std::lock_guard lock(mutex_);
  if (status == last_status_) return;
  last_status_ = status;
  Send("STATUS=" + status);
}

void Service_Notifier::Keep_Alive() {
  if (!watchdog_) return;
  const std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // With WATCHDOG_USEC 30000000, pings go out at most every 15 s; calls in between send nothing.
  if (now - last_ping_ < *watchdog_ / 2) return;
  last_ping_ = now;
  Send("WATCHDOG=1");
}

void Service_Notifier::Stopping(const std::string& status) {
  const std::lock_guard lock(mutex_);
  last_status_ = status;
  Send("STOPPING=1\nSTATUS=" + status);
}

void Service_Notifier::Send(const std::string& message) {
  if (socket_ < 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, address_.data(), address_.size());
  // An abstract name is exactly its bytes; a path ends at its terminator.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                             (address_[0] == '\0' ? 0 : 1));
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a failed send is dropped.
  [[maybe_unused]] const ssize_t sent =
      ::sendto(socket_, message.data(), message.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), length);
}

// Service_Status(3, 12) gives "3 sessions, 12 WOPRs".
std::string Service_Status(std::int64_t sessions, std::int64_t woprs) {
  return std::to_string(sessions) + " sessions, " + std::to_string(woprs) + " WOPRs";
}

}  // namespace Kalvern::Tolmane
