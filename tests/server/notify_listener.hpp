// The service manager's end of the notify protocol, played by the tests: a
// datagram socket that receives what the server sends.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Kalvern::Tolmane::Testing {

// The service manager's notify socket, bound to a path in `folder` or to an
// abstract name. Every receive gives up after `patience`.
class Manager_Socket {
 public:
  explicit Manager_Socket(std::string name) : name_(std::move(name)) {
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    if (name_[0] == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() +
                                               (name_[0] == '@' ? 0 : 1));
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      throw std::runtime_error("cannot bind the notify socket " + name_);
    }
  }
  ~Manager_Socket() { ::close(socket_); }

  const std::string& Name() const { return name_; }

  // The next message, or "" when none came within `patience`.
  std::string Receive(std::chrono::milliseconds patience = std::chrono::seconds(20)) const {
    timeval limit{static_cast<time_t>(patience.count() / 1000),
                  static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }
  // Receives until a message equal to `wanted` comes (20 s at most).
  bool Receive_Until(const std::string& wanted) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Receive(std::chrono::seconds(1)) == wanted) return true;
    }
    return false;
  }

 private:
  std::string name_;
  int socket_ = -1;
};

}  // namespace Kalvern::Tolmane::Testing
