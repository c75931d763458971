// The real program's start-up: options, and the failures a script sees
// before any game starts, by exit status and message.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Status is the client's exit code, or -1 when it did not exit normally.
struct Outcome {
  int Status = -1;
  std::string Out;
  std::string Err;
};

std::string Read(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Runs tolmane-client with `arguments` (already quoted for the shell), with
// no terminal to ask a password on and nothing on standard input.
Outcome Run_Client(const std::string& environment, const std::string& arguments) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string tag = std::to_string(::getpid());
  // The pid tag keeps test processes running side by side from sharing files; within one process
  // each run overwrites the files and then removes them.
  const std::filesystem::path out = dir / ("tolmane-client-out-" + tag);
  const std::filesystem::path err = dir / ("tolmane-client-err-" + tag);
  // env -u drops TOLMANE_USER and TOLMANE_PASSWORD inherited from the test's own environment, so
  // only each case's variables count. setsid leaves the client with no controlling terminal to
  // prompt on, and -w makes it wait and pass on the client's exit status.
  const std::string command = "env -u TOLMANE_USER -u TOLMANE_PASSWORD " + environment +
                              " setsid -w '" TOLMANE_CLIENT_PATH "' " + arguments +
                              " </dev/null >'" + out.string() + "' 2>'" + err.string() + "'";
  const int raw = std::system(command.c_str());
  Outcome outcome;
  // std::system returns a wait status, and a client killed by a signal gives -1, which no case
  // expects.
  outcome.Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  outcome.Out = Read(out);
  outcome.Err = Read(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return outcome;
}

// A port on which nothing listens: bound once, then released.
std::uint16_t Closed_Port() {
  // With port 0 in the zeroed address the kernel picks a free loopback port, getsockname reads it
  // back, and closing frees it, so a connect there is refused unless another process takes the
  // port meanwhile.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(Client_Binary, ExplainsEachStartUpFailureWithItsOwnStatus) {
  const std::string port = std::to_string(Closed_Port());
  // Status 3 marks a failure to reach the server and 2 a usage fault found before any connection;
  // Message need only occur somewhere within standard error.
  const struct {
    std::string Environment;
    std::string Arguments;
    int Status;
    std::string Message;  // on standard error
  } cases[] = {
      {"TOLMANE_PASSWORD=pw", "--port " + port + " --user alice status", 3,
       "cannot connect to 127.0.0.1:" + port + ": Connection refused"},
      {"TOLMANE_PASSWORD=pw", "--port " + port + " --user alice", 3, "Connecting to 127.0.0.1:"},
      {"TOLMANE_PASSWORD=pw", "--host no-such-host.invalid --user alice status", 3,
       "cannot find host no-such-host.invalid"},
      {"TOLMANE_PASSWORD=pw", "status", 2, "--user NAME is required"},
      {"TOLMANE_PASSWORD=pw TOLMANE_USER=bob", "--port " + port + " status", 3, " as bob"},
      {"TOLMANE_PASSWORD=pw", "--port 70000 --user alice status", 2,
       "--port: takes a whole number from 1 to 65535"},
      {"TOLMANE_PASSWORD=pw", "--colour --user alice", 2, "unknown option --colour"},
      {"TOLMANE_PASSWORD=pw", "--user alice web --listen nowhere", 2,
       "--listen takes ADDRESS:PORT"},
      {"TOLMANE_PASSWORD=pw", "--user alice web --listen 0.0.0.0:5873", 2, "not the wildcard"},
      {"TOLMANE_PASSWORD=pw", "--user alice fire", 2, "unknown command `fire`"},
      {"TOLMANE_PASSWORD=pw", "--user abcdefghijklmnopqrstuvwxyz0123456789 status", 2,
       "at most 32 characters"},
      // No terminal to ask on, and no password given.
      {"", "--port " + port + " --user alice status", 2, "no password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Arguments);
    const Outcome outcome = Run_Client(c.Environment, c.Arguments);
    EXPECT_EQ(outcome.Status, c.Status);
    EXPECT_NE(outcome.Err.find(c.Message), std::string::npos) << outcome.Err;
    // Failures go to standard error alone, so standard output stays empty in every case.
    EXPECT_EQ(outcome.Out, "");
  }
}

TEST(Client_Binary, HelpNeedsNoServer) {
  // Each form, including HELP in capitals after --user, must exit 0 with an empty standard error.
  // No password is given, so help is answered before one would be asked for.
  for (const char* arguments : {"--help", "-h", "help", "--user alice HELP"}) {
    SCOPED_TRACE(arguments);
    const Outcome outcome = Run_Client("", arguments);
    EXPECT_EQ(outcome.Status, 0);
    EXPECT_EQ(outcome.Err, "");
    EXPECT_TRUE(outcome.Out.starts_with("usage: tolmane-client [OPTIONS] [COMMAND [ARGUMENTS]]\n"))
        << outcome.Out;
    // Every option with its value, every command with its arguments, and
    // what each exit status means.
    for (const char* shown :
         {"--host HOST", "-p,--port PORT", "-u,--user NAME", "TOLMANE_USER", "--timeout SECONDS",
          "--json", "TOLMANE_PASSWORD", "create [LON LAT]", "arm TARGET [CHARGE] [--at POS]",
          "enemies ", "launch ", "status ", "map FILE.svg", "Positions:", "4 login refused",
          "6 invalid position."}) {
      // Each item need only appear somewhere in the usage text.
      EXPECT_NE(outcome.Out.find(shown), std::string::npos) << shown;
    }
  }
}

}  // namespace
