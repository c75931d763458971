// The program's front: options, password, connection and login, then one
// command or the interactive shell. Results go to standard output; progress
// ("connecting…") and errors go to standard error, so --json output stays clean.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "encoding/connection_gate.hpp"

namespace Kalvern::Client {

// What the program does once the options are read.
enum class Client_Mode {
  Shell,    // no command: the interactive shell on one connection
  Command,  // one game command, its words in Client_Options::Command
  Help,     // --help or `help`: the usage, no server needed
  Web,      // `web`: a web page for one session, on Client_Options::Listen
};

struct Client_Options {
  std::string Host = "127.0.0.1";
  std::uint16_t Port = 5872;
  std::string User;  // TOLMANE_USER when not given
  std::chrono::seconds Timeout{60};
  bool Json = false;
  Client_Mode Mode = Client_Mode::Shell;
  std::vector<std::string> Command;       // the command's name and words as typed
  std::string Listen = "127.0.0.1:5873";  // where `web` serves its page
  // How long a request head to the page may take (TOLMANE_HTTP_HEAD_SECONDS).
  std::chrono::seconds Head_Time = Default_Head_Time;
};

// Throws Client_Error (kind Usage) for unknown options or commands and bad values.
Client_Options Parse_Options(const std::vector<std::string>& arguments);

std::vector<std::string> Usage_Lines();

// The whole program; returns the exit status (0, or a Failure_Kind's).
// The shell reads its commands from `input`.
int Run_Client(const std::vector<std::string>& arguments, std::istream& input);

}  // namespace Kalvern::Client
