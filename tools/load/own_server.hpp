// The load program's own server: the real server code run in a child
// process on a free loopback port, so that the figures
// read from /proc (memory, threads, descriptors) are the server's alone and
// not mixed with those of the load clients.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "database/launch/launch.hpp"
#include "tools/load/child_server.hpp"

namespace Kalvern::Load {

struct Own_Server_Options {
  std::string Cities_File = "data/worldcitiespop.txt";
  // Where the server's lines go: /dev/null (they would drown the report)
  // unless a file is named.
  std::string Output_File;
  // Benchmarks time the literal launch next to the fast one in the same
  // run; players never get anything but the fast one.
  Database::Launch_Method Launch = Database::Launch_Method::Fast;
};

class Own_Server {
 public:
  // Forks the server; call before this process starts any thread. The
  // accounts file lives in a fresh temporary folder; the other settings come
  // from the TOLMANE_* variables, as for the program, except that request
  // pacing is off unless TOLMANE_REQUESTS_PER_SECOND is set (the load and
  // benchmark clients are what is measured, not the pacing). Throws
  // Kalvern_Error when the server cannot start (its reason is on standard
  // error).
  explicit Own_Server(const Own_Server_Options& options);
  // Stops the server and removes its folder.
  ~Own_Server();
  Own_Server(const Own_Server&) = delete;
  Own_Server& operator=(const Own_Server&) = delete;

  pid_t Pid() const { return child_->Pid(); }
  std::uint16_t Port() const { return child_->Port(); }

 private:
  std::string folder_;
  std::optional<Child_Server> child_;
};

}  // namespace Kalvern::Load
