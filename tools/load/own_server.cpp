#include "own_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kalvern-tolmane.hpp"

namespace Kalvern::Load {
namespace {

// The child: the server's lines go nowhere (they would drown the report).
[[noreturn]] void Serve_In_Child(int report, const std::string& folder, const std::string& cities) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  std::uint16_t port = 0;
  try {
    Tolmane::Tolmane_Settings settings;
    Tolmane::Read_Environment(Tolmane::Environment(), settings);
    settings.Port = 0;
    settings.Users_Filename = folder + "/users.bin";
    settings.Cities_Filename = cities;
    Tolmane::Tolmane_Server server(settings);
    port = server.Port();
    [[maybe_unused]] const ssize_t sent = ::write(report, &port, sizeof port);
    ::close(report);
    server.Run();
  } catch (const std::exception& failure) {
    Put_Error_Line(std::string("tolmane-load: own server: ") + failure.what());
    [[maybe_unused]] const ssize_t sent = ::write(report, &port, sizeof port);
    ::_exit(1);
  }
  ::_exit(0);
}

}  // namespace

Own_Server::Own_Server(const std::string& cities_file) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolmane-load-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw File_Error("cannot create a temporary folder");
  folder_ = pattern;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw Socket_Error("cannot create a pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw Kalvern_Error("cannot fork the server");
  if (pid_ == 0) {
    ::close(pipe[0]);
    Serve_In_Child(pipe[1], folder_, cities_file);
  }
  ::close(pipe[1]);
  // The port comes once the cities are loaded and the socket listens.
  pollfd ready{pipe[0], POLLIN, 0};
  const bool answered = ::poll(&ready, 1, 120'000) == 1;
  const bool got = answered && ::read(pipe[0], &port_, sizeof port_) == sizeof port_;
  ::close(pipe[0]);
  if (!got || port_ == 0) {
    Stop();
    throw Kalvern_Error("the load program's own server did not start");
  }
}

Own_Server::~Own_Server() {
  Stop();
}

void Own_Server::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  folder_.clear();
}

}  // namespace Kalvern::Load
