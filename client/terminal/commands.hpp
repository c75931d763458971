// The player's commands, each a few protocol calls on one connection and a
// report on standard output (whole lines, through Put_Line): human-readable
// tables, or one line of JSON for scripts. Failures are Client_Errors.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/connection.hpp"

namespace Kalvern::Client {

class Player_Session {
 public:
  // `connection` is logged in as `user` and outlives the session.
  Player_Session(Connection& connection, std::string user);

  // Registers a WOPR at `position` (the record's default when empty);
  // refuses when the player already has one, which the server would not.
  void Create(const std::string& position, bool json);
  // Arms a missile aimed at `target`, standing at `at` (the WOPR's own
  // position when empty), after telling how many cities its blast reaches.
  void Arm(const std::string& target, double charge, const std::string& at, bool json);
  void Enemies(bool json);
  // Fires every armed missile and reports what changed.
  void Launch(bool json);
  void Status(bool json);
  // Writes the SVG world map to `path`.
  void Map(const std::string& path, bool json);
  // The names of the WOPR's surviving cities (none without a WOPR).
  std::vector<std::string> City_Names();

 private:
  Wopr_Type Need_Wopr();

  Connection& connection_;
  std::string user_;
};

// Runs one command given as words ("arm", "Paris", "60", "--json"). Throws
// Client_Error (kind Usage) for an unknown command or malformed arguments.
void Run_Command(Player_Session& session, const std::vector<std::string>& words, bool json = false);

// One command the player types, as the help and the completion show it.
struct Command_Synopsis {
  std::string Name;
  std::string Arguments;    // "TARGET [CHARGE] [--at POS]", empty when it takes none
  std::string Description;  // may span lines
};

// The commands Run_Command knows, in the order the help lists them.
const std::vector<Command_Synopsis>& Game_Commands();

// The commands and their arguments, one line each, then Position_Help.
std::vector<std::string> Command_Help();

// How to write a position, and the --json switch.
const std::vector<std::string>& Position_Help();

}  // namespace Kalvern::Client
