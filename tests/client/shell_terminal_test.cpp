// The shell on a real pseudo-terminal: the real client program against the
// real server, keys typed as a player types them (Tab, arrows, Enter).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/client/game_server.hpp"

namespace Kalvern::Client {
namespace {

// Keys as a terminal sends them.
constexpr const char* Tab = "\t";
constexpr const char* Enter = "\r";
constexpr const char* Up = "\x1B[A";
constexpr const char* Prompt = "tolmane> ";

// tolmane-client's shell on the other side of a pseudo-terminal.
class Terminal_Client {
 public:
  Terminal_Client(std::uint16_t port, const std::string& home) {
    const std::vector<std::string> arguments{TOLMANE_CLIENT_PATH, "--port", std::to_string(port),
                                             "--user", "carol"};
    const std::vector<std::string> environment{"HOME=" + home, "TOLMANE_PASSWORD=pw", "TERM=xterm",
                                               "LC_ALL=C.UTF-8"};
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& variable : environment)
      envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 100;
    pid_ = ::forkpty(&terminal_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
  }
  ~Terminal_Client() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0) ::close(terminal_);
  }
  Terminal_Client(const Terminal_Client&) = delete;
  Terminal_Client& operator=(const Terminal_Client&) = delete;

  void Type(const std::string& keys) {
    ASSERT_EQ(::write(terminal_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads the screen's output until `text` appears after what earlier waits
  // consumed. The time limit only stops a broken run from hanging.
  bool Wait_For(const std::string& text) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (const std::size_t found = screen_.find(text, seen_); found != std::string::npos) {
        seen_ = found + text.size();
        return true;
      }
      if (std::chrono::steady_clock::now() > give_up) break;
      pollfd ready{terminal_, POLLIN, 0};
      if (::poll(&ready, 1, 200) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(terminal_, buffer, sizeof buffer);
      if (got <= 0) break;  // the program ended
      screen_.append(buffer, static_cast<std::size_t>(got));
    }
    ADD_FAILURE() << "never saw \"" << text << "\" in:\n" << screen_.substr(seen_);
    return false;
  }

  int Exit_Status() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int terminal_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string screen_;
  std::size_t seen_ = 0;
};

TEST(Shell_Terminal, EditsCompletesAndRemembersAcrossRuns) {
  Testing::Game_Server server;
  std::string pattern = (std::filesystem::temp_directory_path() / "tolmane-home-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path home = pattern;
  {
    Terminal_Client shell(server.Port(), home.string());
    ASSERT_TRUE(shell.Wait_For(Prompt));
    shell.Type("create 2.3488,48.85341" + std::string(Enter));
    ASSERT_TRUE(shell.Wait_For("WOPR created"));
    ASSERT_TRUE(shell.Wait_For(Prompt));
    // A command, a city, a city of two words completed one word per Tab,
    // and one whose name the server keeps in Latin-1.
    const struct {
      std::string Keys;
      std::string Shows;
    } steps[] = {
        {std::string("sta") + Tab + Enter, "WOPR of carol"},
        {std::string("arm ly") + Tab + "90" + Enter, "Armed missile 1 at Lyon with charge 90"},
        {std::string("arm new") + Tab + Tab + Enter, "Armed missile 2 at New York with charge 60"},
        {std::string("arm S\xC3\xA3") + Tab + Tab + Enter, "Armed missile 3 at S\xC3\xA3o Paulo"},
        // The Up arrow brings the last line back.
        {std::string(Up) + Enter, "Armed missile 4 at S\xC3\xA3o Paulo"},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.Shows);
      shell.Type(step.Keys);
      ASSERT_TRUE(shell.Wait_For(step.Shows));
      ASSERT_TRUE(shell.Wait_For(Prompt));
    }
    shell.Type("quit" + std::string(Enter));
    EXPECT_EQ(shell.Exit_Status(), 0);
  }
  EXPECT_TRUE(std::filesystem::exists(home / ".tolmane_history"));
  {
    // The next run remembers: up past `quit` to the last arm.
    Terminal_Client shell(server.Port(), home.string());
    ASSERT_TRUE(shell.Wait_For(Prompt));
    shell.Type(std::string(Up) + Up + Enter);
    ASSERT_TRUE(shell.Wait_For("Armed missile 5 at S\xC3\xA3o Paulo"));
    ASSERT_TRUE(shell.Wait_For(Prompt));
    shell.Type("quit" + std::string(Enter));
    EXPECT_EQ(shell.Exit_Status(), 0);
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace Kalvern::Client
