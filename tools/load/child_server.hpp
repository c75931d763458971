// A server run in a child process on a free loopback port, so that what it
// costs (memory, threads, CPU) is its own and not mixed with its clients'.
// The child says which port it listens on through a pipe; it is stopped with
// SIGTERM and also ends when this process does.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace Kalvern::Load {

class Child_Server {
 public:
  // Forks and runs `serve` in the child; call before this process starts any
  // thread. `serve` writes the port it listens on (two bytes, 0 when it
  // could not start) to the descriptor it is given and never returns.
  // Throws Kalvern_Error, naming `what`, when no port comes within 120 s.
  Child_Server(const std::function<void(int report)>& serve, const std::string& what);
  // Stops the child and waits for it.
  ~Child_Server();
  Child_Server(const Child_Server&) = delete;
  Child_Server& operator=(const Child_Server&) = delete;

  pid_t Pid() const { return pid_; }
  std::uint16_t Port() const { return port_; }

 private:
  void Stop();

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// In the child: standard output to /dev/null, or to `file` when one is
// named (created or emptied); the child ends with its parent.
void Child_Setup(const std::string& file = "");

}  // namespace Kalvern::Load
