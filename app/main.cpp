// Entry point of the game server.
#include "server/kalvern-tolmane.hpp"

int main(int argc, char** argv) {
  return Kalvern::Tolmane::Tolmane_Main(argc, argv);
}
