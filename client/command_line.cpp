/*
 * Turns the program's arguments into Client_Options with CLI11, then runs the chosen mode.
 * Parse_Options builds its parser from Command_Line, which binds every option straight into one
 * Client_Options and registers each game command as a subcommand that keeps its words. Usage_Lines
 * renders the same parser's help through Help_Format. Run_Client checks the user name, gets the
 * password from the environment or the terminal, opens a Connection and logs in, then hands a
 * Player_Session to the shell or to one command and logs out. A Client_Error or other standard
 * exception becomes one line on standard error and an exit status.
 */
#include "client/command_line.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "client/client_error.hpp"
#include "client/connection.hpp"
#include "client/page_server/web_api.hpp"
#include "client/page_server/web_server.hpp"
#include "client/terminal/commands.hpp"
#include "client/terminal/shell.hpp"
#include "client/text_format.hpp"
#include "core/kalvern.hpp"

namespace Kalvern::Client {
namespace {

// Wraps a message as a Client_Error of kind Usage, so the program exits with status 2.
Client_Error Usage(const std::string& message) {
  return Client_Error(Failure_Kind::Usage, message);
}

// A whole number within bounds, checked on the text as typed (so "0x10" or
// "12abc" are refused rather than read some other way).
CLI::Validator Whole_Number(long low, long high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        long value = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars must report no error and consume the whole text. "12abc" stops at 'a' and
        // "0x10" at 'x', leaving ptr short of the end. A value beyond long's range fails with an
        // error code, and one in range is then held against low and high.
        if (result.ec == std::errc() && result.ptr == text.data() + text.size() && value >= low &&
            value <= high) {
          // An empty string tells CLI11 the value passes; any other text is its error message.
          return {};
        }
        return "takes a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
               ", not \"" + Display_Text(text) + "\"";
      },
      "");
}

// CLI11's help, laid out as this program's always was: the usage line
// first, each command with its arguments.
class Help_Format : public CLI::Formatter {
 public:
  // Renames CLI11's default labels and widens the name column to 38 characters so that the
  // synopses line up.
  Help_Format() {
    label("Usage", "usage");
    label("SUBCOMMAND", "COMMAND [ARGUMENTS]");
    column_width(38);
  }

  // What a command takes, shown after its name.
  void Arguments(const std::string& command, const std::string& arguments) {
    // Kept by command name; make_subcommand looks it up when it prints that command's synopsis.
    arguments_[command] = arguments;
  }

  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    // A subcommand's own help (Sub mode) shows its expanded form. The main help is the usage,
    // description, option groups, subcommands and footer, in that order.
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    return make_usage(app, name) + make_description(app) + make_groups(app, mode) +
           make_subcommands(app, mode) + make_footer(app);
  }

  // A game command's arguments as registered; another subcommand's from
  // its own options.
  std::string make_subcommand(const CLI::App* sub) const override {
    std::string synopsis = sub->get_name();
    // Game commands registered through Arguments show the text as given, and an empty text adds
    // nothing after the name.
    if (const auto known = arguments_.find(synopsis); known != arguments_.end()) {
      if (!known->second.empty()) synopsis += " " + known->second;
    } else {
      // Other subcommands such as `web` list each option except help in brackets. A flag, whose
      // type size is 0, shows no type name, so `web` reads as `web [--listen ADDR:PORT]
      // [--head-seconds SECONDS]`.
      for (const CLI::Option* option : sub->get_options()) {
        if (option == sub->get_help_ptr()) continue;
        synopsis += " [" + option->get_name(false, true) +
                    (option->get_type_size() == 0 ? "" : " " + option->get_type_name()) + "]";
      }
    }
    std::ostringstream out;
    CLI::detail::format_help(out, synopsis, sub->get_description(), get_column_width());
    return out.str();
  }

 private:
  std::map<std::string, std::string> arguments_;
};

// The options and commands, bound to `options`.
//
// Each game command is a subcommand that keeps the words after its name as
// typed, for Run_Command's own small grammar (`arm New York 60 --at -3.7,40.4`).
// `web` has options of its own.
std::unique_ptr<CLI::App> Command_Line(Client_Options& options) {
  auto app = std::make_unique<CLI::App>(
      "Plays Tolmane on the server at HOST:PORT (default 127.0.0.1:5872) as NAME; the first\n"
      "login under a new name registers it. The password comes from TOLMANE_PASSWORD or is\n"
      "asked for without echo. Without a COMMAND, an interactive shell keeps one connection.",
      "tolmane-client");
  // Shared with the parser so that Arguments can still be filled in as the commands are added
  // below.
  auto format = std::make_shared<Help_Format>();
  app->formatter(format);
  app->set_help_flag("-h,--help", "this help");
  // Unknown words are reported below in the program's own terms.
  app->allow_extras();
  // Applies to the options added after it: a repeated option keeps its last value.
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  // The descriptions are built from the defaults still held in `options`, so help shows them
  // before anything is parsed.
  app->add_option("--host", options.Host, "the server (default " + options.Host + ")")
      ->type_name("HOST");
  app->add_option("-p,--port", options.Port,
                  "the server's port (default " + std::to_string(options.Port) + ")")
      ->type_name("PORT")
      ->check(Whole_Number(1, 65535));
  app->add_option("-u,--user", options.User, "your player name")
      ->type_name("NAME")
      ->envname("TOLMANE_USER");
  // The check runs before the function, so only 1 to 86400 seconds reaches it and becomes the
  // duration.
  app->add_option_function<long>(
         "--timeout", [&options](long seconds) { options.Timeout = std::chrono::seconds(seconds); },
         "how long to wait for the server (default " + std::to_string(options.Timeout.count()) +
             ")")
      ->type_name("SECONDS")
      ->check(Whole_Number(1, 86400));
  app->add_flag("--json", options.Json, "one line of JSON for each command's result");

  for (const Command_Synopsis& command : Game_Commands()) {
    CLI::App* sub = app->add_subcommand(command.Name, command.Description);
    format->Arguments(command.Name, command.Arguments);
    sub->group("Commands");
    // A prefix command stops parsing at its name. Everything after it, options included, stays in
    // remaining() for the callback, so `--at -3.7,40.4` reaches Run_Command untouched by CLI11.
    sub->prefix_command();
    // Command names match in any case.
    sub->ignore_case();
    sub->callback([sub, &options] {
      // `help` is registered like a game command but needs no server, so it switches to Help mode;
      // Command still records its words.
      options.Mode = sub->get_name() == "help" ? Client_Mode::Help : Client_Mode::Command;
      options.Command = {sub->get_name()};
      for (std::string& word : sub->remaining()) options.Command.push_back(std::move(word));
    });
  }
  CLI::App* web = app->add_subcommand("web", "play this session in a browser (Ctrl-C ends it)");
  web->group("Commands");
  web->add_option("--listen", options.Listen,
                  "where the page answers (default " + options.Listen + ")")
      ->type_name("ADDR:PORT");
  web->add_option_function<long>(
         "--head-seconds",
         [&options](long seconds) { options.Head_Time = std::chrono::seconds(seconds); },
         "how long a request's head may take to arrive (default " +
             std::to_string(options.Head_Time.count()) + ")")
      ->type_name("SECONDS")
      ->envname("TOLMANE_HTTP_HEAD_SECONDS")
      ->check(Whole_Number(1, 60));
  web->callback([&options] { options.Mode = Client_Mode::Web; });
  // At most one command; with none, Mode stays at Shell.
  app->require_subcommand(0, 1);

  std::string footer;
  for (const std::string& line : Position_Help()) footer += line + "\n";
  footer +=
      "Exit status: 0 done, 1 refused by the game, 2 usage, 3 connection, 4 login refused,\n"
      "  5 no WOPR, 6 invalid position.";
  app->footer(footer);
  return app;
}

// Closes a descriptor and restores the terminal whatever happens.
class Terminal {
 public:
  // Echo is turned off only if the terminal's settings could be read, and the destructor restores
  // them only in that case. TCSAFLUSH also drops any input typed before the prompt.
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
  // Reads one byte at a time. The line ends at the first newline or carriage return, which is
  // dropped, or at end of input or a read error; e.g. "abc\r" gives "abc".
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
  // /dev/tty is the controlling terminal, so the prompt works even when standard input or output
  // is redirected. Without one, the run fails as a usage error.
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) throw Usage("no password: set TOLMANE_PASSWORD or run from a terminal");
  const Terminal terminal(fd);
  terminal.Say("Password for " + Display_Text(user) + ": ");
  std::string password = terminal.Read_Line();
  terminal.Say("\n");
  return password;
}

// The `web` command: one session kept for the page until Ctrl-C.
int Run_Web(const Client_Options& options) {
  // The listen address is parsed first, before the password is asked and before the server is
  // contacted.
  const Listen_Address address = Parse_Listen_Address(options.Listen);
  Session_Login login;
  login.Host = options.Host;
  login.Port = options.Port;
  login.User = options.User;
  login.Password = Password_For(options.User);
  login.Timeout = options.Timeout;
  Web_Api api(login);
  Put_Error_Line("Connecting to " + options.Host + ":" + std::to_string(options.Port) + " as " +
                 Display_Text(options.User) + "\xE2\x80\xA6");
  // The session is connected before Serve_Web starts; Serve_Web's result becomes the exit status.
  api.Connect();
  return Serve_Web(api, address, options.Head_Time);
}

}  // namespace

std::vector<std::string> Usage_Lines() {
  // A fresh Client_Options, so the help shows the built-in defaults rather than any parsed values.
  Client_Options options;
  const std::unique_ptr<CLI::App> app = Command_Line(options);
  std::vector<std::string> lines;
  std::istringstream help(app->help());
  for (std::string line; std::getline(help, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

Client_Options Parse_Options(const std::vector<std::string>& arguments) {
  Client_Options options;
  const std::unique_ptr<CLI::App> app = Command_Line(options);
  try {
    // CLI11 takes the arguments last first.
    app->parse(std::vector<std::string>(arguments.rbegin(), arguments.rend()));
  } catch (const CLI::CallForHelp&) {
    // -h or --help makes CLI11 throw CallForHelp; here that is a mode, not an error.
    options.Mode = Client_Mode::Help;
    return options;
  } catch (const CLI::ParseError& error) {
    // Every other parse failure, including a value refused by Whole_Number, becomes a usage error
    // with CLI11's message.
    throw Usage(std::string(error.what()) + " (try --help)");
  }
  // allow_extras leaves unmatched words here, and only the first is named. With a leading '-' it
  // is an unknown option; otherwise it is an unknown command.
  if (const std::vector<std::string> unknown = app->remaining(); !unknown.empty()) {
    const std::string& word = unknown.front();
    if (word.starts_with("-"))
      throw Usage("unknown option " + Display_Text(word) + " (try --help)");
    throw Usage("unknown command `" + Display_Text(word) + "` (try --help)");
  }
  return options;
}

int Run_Client(const std::vector<std::string>& arguments, std::istream& input) {
  try {
    const Client_Options options = Parse_Options(arguments);
    // Help needs no user name and no server, so it is answered before those checks.
    if (options.Mode == Client_Mode::Help) {
      for (const std::string& line : Usage_Lines()) Put_Line(line);
      return 0;
    }
    if (options.User.empty()) throw Usage("--user NAME is required (try --help)");
    // Checked before the password is asked, so a name that is too long fails without a prompt.
    if (options.User.size() > 32) throw Usage("a user name has at most 32 characters");
    // `web` takes its own path: Run_Web asks for the password and opens its own session.
    if (options.Mode == Client_Mode::Web) return Run_Web(options);
    const std::string password = Password_For(options.User);

    Put_Error_Line("Connecting to " + options.Host + ":" + std::to_string(options.Port) + " as " +
                   Display_Text(options.User) + "\xE2\x80\xA6");
    Connection connection(options.Host, options.Port, options.Timeout);
    // The callback reports a long wait on standard error; false means the server refused this
    // password.
    const bool accepted = connection.Login(options.User, password, [](int seconds) {
      Put_Error_Line("Still waiting for the server to start the session (" +
                     std::to_string(seconds) + " s)\xE2\x80\xA6");
    });
    if (!accepted) {
      throw Client_Error(Failure_Kind::Login, "login refused for " + Display_Text(options.User) +
                                                  ": the name is registered with another password");
    }
    // Registered after the first login, so only a later automatic re-login, after the server
    // dropped an idle session, is announced.
    connection.On_Logged_In_Again([&] {
      Put_Error_Line("The server had ended the idle session: logged in again as " +
                     Display_Text(options.User) + ".");
    });
    Player_Session session(connection, options.User);
    int status = 0;
    // Help and Web returned earlier, so their cases do nothing. Only the shell yields a status; a
    // single command reports failure by throwing.
    switch (options.Mode) {
      case Client_Mode::Shell:
        status = Run_Shell(session, options, input);
        break;
      case Client_Mode::Command:
        Run_Command(session, options.Command, options.Json);
        break;
      case Client_Mode::Help:
      case Client_Mode::Web:
        break;
    }
    // Reached only when the mode ends without a throw. Otherwise the Connection's destructor
    // closes the socket without sending LOGOUT.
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
