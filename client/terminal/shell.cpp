#include "client/terminal/shell.hpp"

#include <editline/readline.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_error.hpp"
#include "client/terminal/completion.hpp"
#include "client/text_format.hpp"
#include "core/kalvern.hpp"

namespace Kalvern::Client {
namespace {

constexpr const char* Prompt = "tolmane> ";
// Lines kept in the history file; older ones are dropped.
constexpr int History_Lines = 1000;

// Where the lines come from.
class Line_Source {
 public:
  virtual ~Line_Source() = default;
  // The next line, or nothing at the end of the input.
  virtual std::optional<std::string> Next() = 0;
};

// A script: plain lines, no prompt.
class Plain_Lines : public Line_Source {
 public:
  explicit Plain_Lines(std::istream& input) : input_(input) {}
  std::optional<std::string> Next() override {
    std::string line;
    if (!std::getline(input_, line)) return std::nullopt;
    return line;
  }

 private:
  std::istream& input_;
};

// libedit calls plain functions; this is what they complete against while
// a terminal shell runs (one at a time).
Player_Session* completing_session = nullptr;
std::vector<std::string> candidates;

char* Next_Candidate(const char*, int state) {
  static std::size_t next = 0;
  if (state == 0) next = 0;
  if (next >= candidates.size()) return nullptr;
  return ::strdup(candidates[next++].c_str());
}

// libedit counts the cursor's place in characters; the line is bytes.
std::size_t Byte_Offset(const char* line, int characters) {
  const std::size_t length = std::strlen(line);
  std::mbstate_t state{};
  std::size_t at = 0;
  for (int i = 0; i < characters && at < length; ++i) {
    const std::size_t size = std::mbrlen(line + at, length - at, &state);
    if (size == 0 || size > length - at) {  // not a character here: count a byte
      state = std::mbstate_t{};
      ++at;
    } else {
      at += size;
    }
  }
  return at;
}

char** Complete(const char* text, int, int end) {
  ::rl_attempted_completion_over = 1;  // never file names
  // Nothing may cross libedit's C frames: a failure offers nothing, and the
  // next command reports it.
  try {
    std::vector<std::string> commands{"quit"};
    for (const Command_Synopsis& command : Game_Commands()) commands.push_back(command.Name);
    const std::string line(::rl_line_buffer, Byte_Offset(::rl_line_buffer, end));
    std::vector<std::string> cities;
    // Asked of the server at each Tab past the command, so the names are
    // those still standing.
    if (completing_session != nullptr && line.find_first_of(" \t") != std::string::npos) {
      cities = completing_session->City_Names();
    }
    candidates = Completions(line, commands, cities);
  } catch (const std::exception&) {
    candidates.clear();
  }
  if (candidates.empty()) return nullptr;
  return ::rl_completion_matches(text, Next_Candidate);
}

// A terminal: libedit's line editor, its history saved after every line so
// that an interrupted session keeps it too.
class Edited_Lines : public Line_Source {
 public:
  explicit Edited_Lines(Player_Session& session) {
    // Multibyte input (city names such as São Paulo) needs the user's locale.
    std::setlocale(LC_CTYPE, "");
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
      history_file_ = std::string(home) + "/.tolmane_history";
    }
    ::rl_readline_name = "tolmane";
    ::rl_outstream = stderr;  // results alone on standard output
    static char word_breaks[] = " \t";
    ::rl_completer_word_break_characters = word_breaks;
    ::rl_attempted_completion_function = Complete;
    ::using_history();
    ::stifle_history(History_Lines);
    if (!history_file_.empty()) ::read_history(history_file_.c_str());
    completing_session = &session;
  }
  ~Edited_Lines() override { completing_session = nullptr; }
  Edited_Lines(const Edited_Lines&) = delete;
  Edited_Lines& operator=(const Edited_Lines&) = delete;

  std::optional<std::string> Next() override {
    char* typed = ::readline(Prompt);
    if (typed == nullptr) {
      Put_Error_Line("");  // end the prompt's line
      return std::nullopt;
    }
    std::string line(typed);
    std::free(typed);
    Remember(line);
    return line;
  }

 private:
  void Remember(const std::string& line) {
    if (Trim(line).empty()) return;
    const HIST_ENTRY* last = ::history_get(::history_base + ::history_length - 1);
    if (last != nullptr && last->line != nullptr && line == last->line) return;
    ::add_history(line.c_str());
    if (history_file_.empty()) return;
    errno = 0;
    if (::write_history(history_file_.c_str()) != 0 && !history_warned_) {
      history_warned_ = true;
      Put_Error_Line("tolmane-client: cannot keep the history in " + Display_Text(history_file_) +
                     (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
    }
  }

  std::string history_file_;
  bool history_warned_ = false;
};

}  // namespace

int Run_Shell(Player_Session& session, const Client_Options& options, std::istream& input) {
  std::unique_ptr<Line_Source> lines;
  if (&input == &std::cin && ::isatty(STDIN_FILENO) == 1) {
    lines = std::make_unique<Edited_Lines>(session);
  } else {
    lines = std::make_unique<Plain_Lines>(input);
  }
  Put_Line("Logged in as " + Display_Text(options.User) + " on " + options.Host + ":" +
           std::to_string(options.Port) + ". Type help for the commands, quit to leave.");
  while (const std::optional<std::string> line = lines->Next()) {
    const std::vector<std::string> words = Words(*line);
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

}  // namespace Kalvern::Client
