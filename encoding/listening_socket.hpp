// Listening TCP sockets for the HTTP endpoints (the operator's metrics, the
// player's page): one bind loop over the addresses a host name gives, so
// both take a port the same way. The socket is non-blocking and closed on
// exec; SO_REUSEADDR lets a restart take its port back at once, and there is
// no SO_REUSEPORT, so a second program on the same port fails to bind
// instead of sharing its connections.
#pragma once

#include <cstdint>
#include <string>

namespace Kalvern {

// Binds and listens on the first address of `host` (a name or a numeric
// address, IPv6 without brackets) that takes `port` (0: any free one).
// -1 with errno when none can: the last bind's failure, or EADDRNOTAVAIL
// when the host gives no address.
int Listen_On(const std::string& host, std::uint16_t port, int backlog = 64);

// The port a bound socket holds (the one chosen when it asked for any).
std::uint16_t Bound_Port(int socket);

// The name of an accept's error that says the process or the system is out
// of descriptors or memory (the connection waits in the backlog, the
// listener stays good); null for any other.
const char* Accept_Resource_Error(int error);

}  // namespace Kalvern
