/*
 * Opens listening TCP sockets and reads back what they hold. Listen_On walks the addresses
 * getaddrinfo gives and keeps the first socket that both binds and listens; Bound_Port then asks
 * such a socket for its port, and Accept_Resource_Error sorts an accept failure by errno into a
 * shortage of descriptors or memory, or anything else.
 */
#include "encoding/listening_socket.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace Kalvern {

int Listen_On(const std::string& host, std::uint16_t port, int backlog) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV: the service is the port written in digits, so no service lookup is made.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // getaddrinfo reports through its return value, not errno, so errno is set here for the caller.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  int listener = -1;
  int failure = EADDRNOTAVAIL;
  // The loop stops at the first candidate that listens; the addresses after it are never tried.
  for (const addrinfo* candidate = found; candidate != nullptr && listener < 0;
       candidate = candidate->ai_next) {
    const int fd =
        ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      failure = errno;
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, candidate->ai_addr, candidate->ai_addrlen) == 0 && ::listen(fd, backlog) == 0) {
      listener = fd;
    } else {
      failure = errno;
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  // failure holds the errno of the last candidate tried, so when two addresses both fail the
  // caller sees the second one's.
  if (listener < 0) errno = failure;
  return listener;
}

std::uint16_t Bound_Port(int socket) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // 0 when getsockname fails.
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                           : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
}

const char* Accept_Resource_Error(int error) {
  switch (error) {
    case EMFILE:
      return "EMFILE";
    case ENFILE:
      return "ENFILE";
    case ENOBUFS:
      return "ENOBUFS";
    case ENOMEM:
      return "ENOMEM";
    default:
      return nullptr;
  }
}

}  // namespace Kalvern
