// The tools' command lines, read with CLI11: the help and the refusals go
// out as whole lines, the way every tool prints them.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

namespace Kalvern::Load {

// What a tool does when its command line stops it: 0 after printing the
// help on standard output, 2 after a refusal and a pointer to --help on
// standard error.
int Command_Line_Refused(const CLI::App& app, const CLI::ParseError& failure);

// Parses `argv` into the options bound to `app`, then runs `check` (which
// may throw CLI::ValidationError for options that do not go together).
// Answers nothing when the program goes on; otherwise its exit status.
template <class Check>
std::optional<int> Read_Command_Line(CLI::App& app, int argc, char** argv, Check check) {
  try {
    app.parse(argc, argv);
    check();
    return std::nullopt;
  } catch (const CLI::ParseError& failure) {
    return Command_Line_Refused(app, failure);
  }
}

}  // namespace Kalvern::Load
