#include "encoding/listening_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Kalvern {
namespace {

// Connects to a loopback port; true when the listener took the connection.
bool Connects(int family, std::uint16_t port) {
  const int socket = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(port);
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(port);
    length = sizeof v4;
  }
  const bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), length) == 0;
  ::close(socket);
  return connected;
}

// Whether this machine has an IPv6 loopback to bind.
bool Has_Ipv6_Loopback() {
  const int socket = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound =
      socket >= 0 && ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (socket >= 0) ::close(socket);
  return bound;
}

TEST(Listening_Socket, BindsAnyFreePortOfANameOrAnAddressNonBlocking) {
  const struct {
    const char* host;
    int family;
  } cases[] = {{"127.0.0.1", AF_INET}, {"localhost", AF_INET}, {"::1", AF_INET6}};
  for (const auto& one : cases) {
    SCOPED_TRACE(one.host);
    if (one.family == AF_INET6 && !Has_Ipv6_Loopback()) continue;
    const int listener = Listen_On(one.host, 0);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    const std::uint16_t port = Bound_Port(listener);
    EXPECT_NE(port, 0);
    EXPECT_NE(::fcntl(listener, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(listener, F_GETFD) & FD_CLOEXEC, 0);
    // "localhost" may resolve to either loopback first.
    EXPECT_TRUE(Connects(one.family, port) || Connects(AF_INET6, port));
    ::close(listener);
  }
}

// What a failure leaves in errno tells the cases apart for the caller's message.
TEST(Listening_Socket, APortTakenOrAnAddressNotOfThisMachineFailsWithItsReason) {
  const int first = Listen_On("127.0.0.1", 0);
  ASSERT_GE(first, 0);
  const struct {
    const char* host;
    std::uint16_t port;
    int error;
  } cases[] = {
      {"127.0.0.1", Bound_Port(first), EADDRINUSE},  // no second program on a port
      {"192.0.2.1", 0, EADDRNOTAVAIL},               // the documentation range, not ours
      {"no-such-host.invalid", 0, EADDRNOTAVAIL},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.host);
    errno = 0;
    EXPECT_EQ(Listen_On(one.host, one.port), -1);
    EXPECT_EQ(errno, one.error) << std::strerror(errno);
  }
  ::close(first);
}

}  // namespace
}  // namespace Kalvern
