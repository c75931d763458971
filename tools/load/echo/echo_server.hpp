// The echo baseline of the load run: a trivial server that answers each
// request with as many bytes as the client asks for, so that the same players
// can play the same exchanges again against a server that does no work. Its
// protocol is its own: each request is the number of request bytes that
// follow and the number of answer bytes wanted (two 32-bit little-endian
// numbers), then the request bytes; the answer is that many zero bytes. One
// thread per connection, the same buffered socket streams as the server's
// sessions, in a child process like the load program's own server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "tools/load/child_server.hpp"
#include "tools/load/player.hpp"
#include "tools/load/wire_client.hpp"

namespace Kalvern::Load {

class Echo_Server {
 public:
  // Forks the server; call before this process starts any thread.
  Echo_Server();

  pid_t Pid() const { return child_.Pid(); }
  std::uint16_t Port() const { return child_.Port(); }

 private:
  Child_Server child_;
};

// Sends one exchange's request (its bytes as many as it sent) and reads its
// answer (as many bytes as it was answered).
void Play_Echo(Wire_Client& client, const Exchange& exchange);

}  // namespace Kalvern::Load
