// The real `tolmane` program run in a temporary folder, for the tests of the
// program itself and of the documents replayed against it. Including targets
// define TOLMANE_BINARY.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
    // Close-on-exec: the program holds its standard output and error alone.
    const int out =
        ::open(folder.File("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err =
        ::open(folder.File("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Under a file-size limit the program's lines reach their files through
    // pipes copied here, so that the limit cuts only the files it writes.
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    const bool piped = largest_file != RLIM_INFINITY;
    if (piped && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
      ::abort();
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(folder.Path().c_str()) != 0) ::_exit(127);
      if (piped) {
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
      ::dup2(piped ? out_pipe[1] : out, STDOUT_FILENO);
      ::dup2(piped ? err_pipe[1] : err, STDERR_FILENO);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(TOLMANE_BINARY));
      for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      ::execv(TOLMANE_BINARY, argv.data());
      ::_exit(127);
    }
    if (piped) {
      ::close(out_pipe[1]);
      ::close(err_pipe[1]);
      copier_ = std::thread([=] { Copy_Until_Closed({{out_pipe[0], out}, {err_pipe[0], err}}); });
    } else {
      ::close(out);
      ::close(err);
    }
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (copier_.joinable()) copier_.join();
  }

  // Its exit status, waiting at most `tries` times 10 ms (then nothing).
  std::optional<int> Exit_Status(int tries = 3000) {
    for (int i = 0; i <= tries && !status_; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Every line it wrote is in its files once it has ended.
        if (copier_.joinable()) copier_.join();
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
  // The port it announced on standard error ("Listening on 127.0.0.1:PORT", with
  // TOLMANE_LISTEN=127.0.0.1:0); 0 when it did not within 20 seconds.
  std::uint16_t Listening_Port() const {
    const std::string announce = "Listening on 127.0.0.1:";
    std::uint16_t port = 0;
    Wait_Until([&] {
      const std::string output = Errors();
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
  // Appends what each pipe delivers to its file, as it comes, until every
  // writer has closed both pipes; then closes them all.
  static void Copy_Until_Closed(std::vector<std::pair<int, int>> pipes) {
    char buffer[4096];
    std::vector<pollfd> open;
    for (const auto& [from, to] : pipes) open.push_back({from, POLLIN, 0});
    while (!open.empty()) {
      if (::poll(open.data(), open.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (std::size_t i = open.size(); i-- > 0;) {
        if (open[i].revents == 0) continue;
        const ssize_t got = ::read(open[i].fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        const int to = pipes[i].second;
        if (got > 0 && ::write(to, buffer, static_cast<std::size_t>(got)) == got) continue;
        ::close(open[i].fd);
        ::close(to);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        pipes.erase(pipes.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  const Temp_Dir& folder_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread copier_;
};

}  // namespace Kalvern::Tolmane::Testing
