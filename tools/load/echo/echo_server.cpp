#include "tools/load/echo/echo_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include "encoding/encoding.hpp"

namespace Kalvern::Load {
namespace {

constexpr std::size_t Piece = 64 * 1024;
// More than any answer of the game server (a WOPR of 1,000,000 missiles in
// each list and every city is about 120 MB).
constexpr std::uint32_t Largest = 256U << 20;

void Serve_Connection(int socket) {
  try {
    Socket_Source in(socket, 16 * 1024);
    Socket_Sink out(socket);
    std::array<std::uint8_t, Piece> scratch{};
    static const std::array<std::uint8_t, Piece> zeros{};
    for (;;) {
      std::uint32_t request = 0;
      std::uint32_t answer = 0;
      Read(in, request);
      Read(in, answer);
      if (request > Largest || answer > Largest) break;
      while (request > 0) {
        const std::size_t piece = std::min<std::size_t>(request, Piece);
        Get_Exact(in, scratch.data(), piece);
        request -= static_cast<std::uint32_t>(piece);
      }
      while (answer > 0) {
        const std::size_t piece = std::min<std::size_t>(answer, Piece);
        out.Put(zeros.data(), piece);
        answer -= static_cast<std::uint32_t>(piece);
      }
      out.Flush();
    }
  } catch (const std::exception&) {
    // The client has gone: the connection ends.
  }
  ::close(socket);
}

[[noreturn]] void Serve_Echo(int report) {
  Child_Setup();
  std::uint16_t port = 0;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener >= 0 &&
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(listener, SOMAXCONN) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  [[maybe_unused]] const ssize_t sent = ::write(report, &port, sizeof port);
  ::close(report);
  if (port == 0) ::_exit(1);
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      ::_exit(1);
    }
    // As the game server's sockets: answers go out as soon as flushed.
    const int on = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(Serve_Connection, connection).detach();
  }
}

}  // namespace

Echo_Server::Echo_Server() : child_(Serve_Echo, "the echo server") {}

void Play_Echo(Wire_Client& client, const Exchange& exchange) {
  static const std::array<std::uint8_t, Piece> zeros{};
  Byte_Sink& out = client.Out();
  Write(out, exchange.Sent);
  Write(out, exchange.Answered);
  for (std::uint32_t left = exchange.Sent; left > 0;) {
    const std::size_t piece = std::min<std::size_t>(left, Piece);
    out.Put(zeros.data(), piece);
    left -= static_cast<std::uint32_t>(piece);
  }
  out.Flush();
  std::array<std::uint8_t, Piece> scratch;
  for (std::uint32_t left = exchange.Answered; left > 0;) {
    const std::size_t piece = std::min<std::size_t>(left, Piece);
    Get_Exact(client.In(), scratch.data(), piece);
    left -= static_cast<std::uint32_t>(piece);
  }
}

}  // namespace Kalvern::Load
