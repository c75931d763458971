#include "tools/load/child_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/kalvern.hpp"

namespace Kalvern::Load {

Child_Server::Child_Server(const std::function<void(int report)>& serve, const std::string& what) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw Socket_Error("cannot create a pipe");
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(pipe[0]);
    ::close(pipe[1]);
    throw Kalvern_Error("cannot fork " + what);
  }
  if (pid_ == 0) {
    ::close(pipe[0]);
    serve(pipe[1]);
    ::_exit(1);
  }
  ::close(pipe[1]);
  // The port comes once the server listens (the real one loads its cities first).
  pollfd ready{pipe[0], POLLIN, 0};
  const bool answered = ::poll(&ready, 1, 120'000) == 1;
  const bool got = answered && ::read(pipe[0], &port_, sizeof port_) == sizeof port_;
  ::close(pipe[0]);
  if (!got || port_ == 0) {
    Stop();
    throw Kalvern_Error(what + " did not start");
  }
}

Child_Server::~Child_Server() {
  Stop();
}

void Child_Server::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void Child_Setup(const std::string& file) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int output = file.empty()
                         ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                         : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (output >= 0) ::dup2(output, STDOUT_FILENO);
}

}  // namespace Kalvern::Load
