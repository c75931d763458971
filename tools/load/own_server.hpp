// The load program's own server: the real server code run in a child
// process on a free loopback port, so that the figures
// read from /proc (memory, threads, descriptors) are the server's alone and
// not mixed with those of the load clients.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace Kalvern::Load {

class Own_Server {
 public:
  // Forks the server; call before this process starts any thread. The
  // accounts file lives in a fresh temporary folder; the other settings come
  // from the TOLMANE_* variables, as for the program. Throws Kalvern_Error
  // when the server cannot start (its reason is on standard error).
  explicit Own_Server(const std::string& cities_file);
  // Stops the server and removes its folder.
  ~Own_Server();
  Own_Server(const Own_Server&) = delete;
  Own_Server& operator=(const Own_Server&) = delete;

  pid_t Pid() const { return pid_; }
  std::uint16_t Port() const { return port_; }

 private:
  void Stop();

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string folder_;
};

}  // namespace Kalvern::Load
