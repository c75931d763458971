// The interactive shell: one connection, one command per line, until quit or
// the end of the input. On a terminal the lines are read with libedit: line
// editing, history kept across runs in ~/.tolmane_history, and Tab
// completion of commands and of the player's city names. From a pipe or a
// file, plain lines and no prompt, for scripts.
#pragma once

#include <istream>

#include "client/command_line.hpp"
#include "client/terminal/commands.hpp"

namespace Kalvern::Client {

// Returns the exit status: 0, or Connection's when the connection failed.
// `input` is read as plain lines unless it is standard input on a terminal.
int Run_Shell(Player_Session& session, const Client_Options& options, std::istream& input);

}  // namespace Kalvern::Client
