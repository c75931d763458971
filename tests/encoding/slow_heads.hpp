// Loopback HTTP clients for the tests of the HTTP endpoints (the metrics,
// the player's page): probes that send a whole request at once, and
// attackers that send their request heads a byte at a time and connect again
// whenever the endpoint ends them, as one would who means to hold every
// connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kalvern::Testing {

// A connection to 127.0.0.1:`port`; -1 when refused.
inline int Connect_Loopback(std::uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

// Whether the peer has ended the connection (without waiting).
inline bool Peer_Ended(int socket) {
  pollfd entry{socket, POLLIN, 0};
  if (::poll(&entry, 1, 0) != 1) return false;
  char byte = 0;
  return ::recv(socket, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Sends `request` on `socket` and reads until the peer closes; what came back.
inline std::string Exchange(int socket, const std::string& request) {
  std::string answer;
  if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return answer;
  }
  char buffer[4096];
  for (;;) {
    pollfd entry{socket, POLLIN, 0};
    if (::poll(&entry, 1, 30'000) != 1) break;
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

// The status of a GET of `path` on a new connection; 0 when there was no
// answer.
inline int Probe(std::uint16_t port, const std::string& path, const std::string& host) {
  const int socket = Connect_Loopback(port);
  if (socket < 0) return 0;
  const std::string answer = Exchange(
      socket, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  ::close(socket);
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(answer.substr(9, 3));
}

// Reads one answer (its head and a body of Content-Length bytes); its
// status, or 0 when the connection ended first.
inline int Read_Answer(int socket) {
  std::string answer;
  std::size_t end = std::string::npos;
  std::size_t length = 0;
  char buffer[4096];
  while (end == std::string::npos || answer.size() < end + 4 + length) {
    pollfd entry{socket, POLLIN, 0};
    if (::poll(&entry, 1, 30'000) != 1) return 0;
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
    if (got <= 0) return 0;
    answer.append(buffer, static_cast<std::size_t>(got));
    if (end == std::string::npos && (end = answer.find("\r\n\r\n")) != std::string::npos) {
      const std::size_t field = answer.find("Content-Length: ");
      if (field < end) length = std::stoul(answer.substr(field + 16));
    }
  }
  return answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
}

class Slow_Heads {
 public:
  Slow_Heads(std::uint16_t port, int count) : port_(port), heads_(count) { Tick(); }
  ~Slow_Heads() {
    for (const Head_Sent& head : heads_) {
      if (head.Socket >= 0) ::close(head.Socket);
    }
  }
  Slow_Heads(const Slow_Heads&) = delete;
  Slow_Heads& operator=(const Slow_Heads&) = delete;

  // One more byte of the head on each connection; those the endpoint has
  // ended are counted and opened again.
  void Tick() {
    for (Head_Sent& head : heads_) {
      if (head.Socket >= 0 && Peer_Ended(head.Socket)) {
        ::close(head.Socket);
        head = Head_Sent{};
        ++ended_;
      }
      if (head.Socket < 0) head.Socket = Connect_Loopback(port_);
      if (head.Socket < 0 || head.Sent == Head.size()) continue;
      if (::send(head.Socket, Head.data() + head.Sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
        ++head.Sent;
      }
    }
  }
  int Ended() const { return ended_; }

  // A head that does not end within any test, at a byte a tick.
  inline static const std::string Head =
      "GET /healthz HTTP/1.1\r\nX-Slow: " + std::string(4000, 's') + "\r\n";

 private:
  struct Head_Sent {
    int Socket = -1;
    std::size_t Sent = 0;
  };
  std::uint16_t port_;
  std::vector<Head_Sent> heads_;
  int ended_ = 0;
};

// Sends a head that does not end, a byte every 100 ms (well within any idle
// time-out), on one connection to `port`; true once the endpoint has ended
// it, false when it still reads after 30 s.
inline bool Dribble_Until_Ended(std::uint16_t port) {
  const int socket = Connect_Loopback(port);
  if (socket < 0) return false;
  bool ended = false;
  for (std::size_t sent = 0; sent < 300 && !ended; ++sent) {
    ended =
        Peer_Ended(socket) || ::send(socket, Slow_Heads::Head.data() + sent, 1, MSG_NOSIGNAL) != 1;
    if (!ended) ::usleep(100'000);
  }
  ::close(socket);
  return ended;
}

}  // namespace Kalvern::Testing
