// The real `tolmane` program run in a temporary folder, for the tests of the
// program itself and of the documents replayed against it. Including targets
// define TOLMANE_BINARY.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/server_test_support.hpp"

namespace Kalvern::Tolmane::Testing {

// The program started in `folder` with these variables added to its
// environment, files no larger than `largest_file` bytes and at most
// `open_files` descriptors, its standard output and error going to files there.
class Program {
 public:
  Program(const Temp_Dir& folder, const std::vector<std::string>& arguments,
          const std::map<std::string, std::string>& environment = {},
          rlim_t largest_file = RLIM_INFINITY, rlim_t open_files = RLIM_INFINITY)
      : folder_(folder) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(folder.Path().c_str()) != 0) ::_exit(127);
      if (largest_file != RLIM_INFINITY) {
        // The program ignores SIGXFSZ itself: a write past the limit then
        // fails (EFBIG) as on a full disk.
        const rlimit limit{largest_file, largest_file};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      if (open_files != RLIM_INFINITY) {
        const rlimit limit{open_files, open_files};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(TOLMANE_BINARY));
      for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      ::execv(TOLMANE_BINARY, argv.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Its exit status, waiting at most `tries` times 10 ms (then nothing).
  std::optional<int> Exit_Status(int tries = 3000) {
    for (int i = 0; i <= tries && !status_; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (i < tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return status_;
  }
  // Waits (20 seconds at most) until standard error holds `part`.
  bool Errors_Show(const std::string& part) const {
    for (int i = 0; i < 2000; ++i) {
      if (Errors().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string Output() const { return Read_File(folder_.File("stdout.txt")); }
  // The port it announced ("Listening on 127.0.0.1:PORT", with
  // TOLMANE_LISTEN=127.0.0.1:0); 0 when it did not within 20 seconds.
  std::uint16_t Listening_Port() const {
    const std::string announce = "Listening on 127.0.0.1:";
    std::uint16_t port = 0;
    Wait_Until([&] {
      const std::string output = Output();
      const std::size_t at = output.find(announce);
      if (at != std::string::npos) {
        port = static_cast<std::uint16_t>(std::stoi(output.substr(at + announce.size())));
      }
      return port != 0;
    });
    return port;
  }
  void Signal(int signal) const { ::kill(pid_, signal); }
  std::string Errors() const { return Read_File(folder_.File("stderr.txt")); }

 private:
  const Temp_Dir& folder_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace Kalvern::Tolmane::Testing
