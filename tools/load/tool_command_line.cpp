/*
 * Turns a CLI11 parse failure into output and an exit status. The help request is a ParseError
 * too, and is told apart by its type.
 */
#include "tools/load/tool_command_line.hpp"

#include "core/line_output.hpp"

namespace Kalvern::Load {

int Command_Line_Refused(const CLI::App& app, const CLI::ParseError& failure) {
  const std::string program = app.get_name();
  if (dynamic_cast<const CLI::CallForHelp*>(&failure) != nullptr) {
    std::string help = app.help();
    while (!help.empty() && help.back() == '\n') help.pop_back();
    Put_Line(help);
    return 0;
  }
  Put_Error_Line(program + ": " + failure.what());
  Put_Error_Line("run " + program + " --help for the options");
  return 2;
}

}  // namespace Kalvern::Load
