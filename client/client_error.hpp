// The failures a player sees. Each kind has its own exit status so that
// scripts can tell a dead server from a wrong password or a bad position.
#pragma once

#include <string>

#include "core/errors.hpp"

namespace Kalvern::Client {

enum class Failure_Kind : int {
  Game = 1,        // the game refused or cannot do what was asked
  Usage = 2,       // a malformed command line or shell command
  Connection = 3,  // no server, or the connection failed or timed out
  Login = 4,       // the server refused the name and password
  No_Wopr = 5,     // the player has no WOPR (yet, or any more)
  Position = 6,    // a position that cannot be parsed or found
};

class Client_Error : public Kalvern_Error {
 public:
  Client_Error(Failure_Kind kind, const std::string& message)
      : Kalvern_Error(message), kind_(kind) {}
  Failure_Kind Kind() const { return kind_; }
  int Exit_Status() const { return static_cast<int>(kind_); }

 private:
  Failure_Kind kind_;
};

}  // namespace Kalvern::Client
