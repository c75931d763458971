#include "command_line.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "client_error.hpp"
#include "commands.hpp"
#include "connection.hpp"
#include "kalvern.hpp"
#include "text_format.hpp"

namespace Kalvern::Client {
namespace {

Client_Error Usage(const std::string& message) {
  return Client_Error(Failure_Kind::Usage, message);
}

long Parse_Whole(const std::string& option, const std::string& text, long low, long high) {
  long value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value < low ||
      value > high) {
    throw Usage(option + " takes a whole number from " + std::to_string(low) + " to " +
                std::to_string(high) + ", not \"" + Display_Text(text) + "\"");
  }
  return value;
}

// Closes a descriptor and restores the terminal whatever happens.
class Terminal {
 public:
  explicit Terminal(int fd) : fd_(fd) {
    saved_ok_ = ::tcgetattr(fd_, &saved_) == 0;
    if (saved_ok_) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(fd_, TCSAFLUSH, &quiet);
    }
  }
  ~Terminal() {
    if (saved_ok_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    ::close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void Say(std::string_view text) const {
    if (::write(fd_, text.data(), text.size()) < 0) return;
  }
  std::string Read_Line() const {
    std::string line;
    char c = 0;
    while (::read(fd_, &c, 1) == 1 && c != '\n' && c != '\r') line.push_back(c);
    return line;
  }

 private:
  int fd_;
  termios saved_{};
  bool saved_ok_ = false;
};

// From TOLMANE_PASSWORD for scripts, else asked on the terminal without echo.
std::string Password_For(const std::string& user) {
  if (const char* given = std::getenv("TOLMANE_PASSWORD")) return given;
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) throw Usage("no password: set TOLMANE_PASSWORD or run from a terminal");
  const Terminal terminal(fd);
  terminal.Say("Password for " + Display_Text(user) + ": ");
  std::string password = terminal.Read_Line();
  terminal.Say("\n");
  return password;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

void Prompt() {
  static constexpr std::string_view prompt = "tolmane> ";
  if (::write(STDERR_FILENO, prompt.data(), prompt.size()) < 0) return;
}

int Shell(Player_Session& session, const Client_Options& options, std::istream& input) {
  const bool interactive = &input == &std::cin && ::isatty(STDIN_FILENO) == 1;
  Put_Line("Logged in as " + Display_Text(options.User) + " on " + options.Host + ":" +
           std::to_string(options.Port) + ". Type help for the commands, quit to leave.");
  for (;;) {
    if (interactive) Prompt();
    std::string line;
    if (!std::getline(input, line)) break;
    const std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    const std::string command = Fold_Case(words[0]);
    if (command == "quit" || command == "exit" || command == "logout") break;
    try {
      Run_Command(session, words, options.Json);
    } catch (const Client_Error& error) {
      Put_Error_Line(std::string("error: ") + error.what());
      if (error.Kind() == Failure_Kind::Connection) return error.Exit_Status();
    }
  }
  return 0;
}

}  // namespace

std::vector<std::string> Usage_Lines() {
  std::vector<std::string> lines{
      "usage: tolmane-client [--host HOST] [--port PORT] --user NAME [--timeout SECONDS]",
      "                      [--json] [COMMAND [ARGUMENTS]]",
      "Plays Tolmane on the server at HOST:PORT (default 127.0.0.1:5872) as NAME; the first",
      "login under a new name registers it. The password comes from TOLMANE_PASSWORD or is",
      "asked for without echo. Without a COMMAND, an interactive shell keeps one connection.",
  };
  for (const std::string& line : Command_Help()) lines.push_back(line);
  lines.push_back(
      "Exit status: 0 done, 1 refused by the game, 2 usage, 3 connection, 4 login refused,");
  lines.push_back("  5 no WOPR, 6 invalid position.");
  return lines;
}

Client_Options Parse_Options(const std::vector<std::string>& arguments) {
  Client_Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string option = arguments[i];
    if (!option.starts_with("-")) {
      options.Command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
      break;
    }
    std::optional<std::string> value;
    if (const std::size_t equals = option.find('='); equals != std::string::npos) {
      value = option.substr(equals + 1);
      option = option.substr(0, equals);
    }
    const auto take_value = [&]() -> std::string {
      if (value) return *value;
      if (i + 1 >= arguments.size()) throw Usage(option + " needs a value");
      return arguments[++i];
    };
    if (option == "--host") {
      options.Host = take_value();
    } else if (option == "--port" || option == "-p") {
      options.Port = static_cast<std::uint16_t>(Parse_Whole(option, take_value(), 1, 65535));
    } else if (option == "--user" || option == "-u") {
      options.User = take_value();
    } else if (option == "--timeout") {
      options.Timeout = std::chrono::seconds(Parse_Whole(option, take_value(), 1, 86400));
    } else if (option == "--json" && !value) {
      options.Json = true;
    } else if ((option == "--help" || option == "-h") && !value) {
      options.Help = true;
    } else {
      throw Usage("unknown option " + Display_Text(arguments[i]) + " (try --help)");
    }
  }
  return options;
}

int Run_Client(const std::vector<std::string>& arguments, std::istream& input) {
  try {
    Client_Options options = Parse_Options(arguments);
    if (options.Help || (!options.Command.empty() && Fold_Case(options.Command[0]) == "help")) {
      for (const std::string& line : Usage_Lines()) Put_Line(line);
      return 0;
    }
    if (options.User.empty()) {
      if (const char* user = std::getenv("TOLMANE_USER")) options.User = user;
    }
    if (options.User.empty()) throw Usage("--user NAME is required (try --help)");
    if (options.User.size() > 32) throw Usage("a user name has at most 32 characters");
    const std::string password = Password_For(options.User);

    Put_Error_Line("Connecting to " + options.Host + ":" + std::to_string(options.Port) + " as " +
                   Display_Text(options.User) + "\xE2\x80\xA6");
    Connection connection(options.Host, options.Port, options.Timeout);
    const bool accepted = connection.Login(options.User, password, [](int seconds) {
      Put_Error_Line("Still waiting for the server to start the session (" +
                     std::to_string(seconds) + " s)\xE2\x80\xA6");
    });
    if (!accepted) {
      throw Client_Error(Failure_Kind::Login, "login refused for " + Display_Text(options.User) +
                                                  ": the name is registered with another password");
    }
    Player_Session session(connection, options.User);
    int status = 0;
    if (options.Command.empty()) {
      status = Shell(session, options, input);
    } else {
      Run_Command(session, options.Command, options.Json);
    }
    connection.Logout();
    return status;
  } catch (const Client_Error& error) {
    Put_Error_Line(std::string("tolmane-client: ") + error.what());
    return error.Exit_Status();
  } catch (const std::exception& error) {
    Put_Error_Line(std::string("tolmane-client: ") + error.what());
    return 1;
  }
}

}  // namespace Kalvern::Client
