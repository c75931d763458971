// tolmane-client: a player's terminal client for the Tolmane game server.
#include <iostream>
#include <string>
#include <vector>

#include "client/command_line.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return Kalvern::Client::Run_Client(arguments, std::cin);
}
