#include "tolmane.hpp"

#include "line_output.hpp"
#include "population_loader.hpp"
#include "session.hpp"
#include "settings_env.hpp"

namespace Kalvern::Tolmane {

Tolmane_Server::Tolmane_Server(const Tolmane_Settings& settings)
    : Sgbd_(settings.World_Budget), world_{Sgbd_, All_Populations_, users_} {
  users_.Initialize(settings.Users_Filename);
  All_Populations_ = Nation_Manager::Share(Initialize_Populations(settings.Cities_Filename).Cities);
  server_ = std::make_unique<Kalvern_Server>(
      Server_Settings{.Port = settings.Port, .Max_Per_Address = settings.Max_Per_Address},
      [this, limits = Session_Limits{settings.Login_Grace, settings.Request_Timeout}](int,
                                                                                   int socket) {
        return std::make_unique<T_Thread_Kalvern>(socket, world_, limits);
      });
}

int Tolmane_Main(int argc, const char* const* argv) {
  if (argc > 1) {
    Put_Line(std::string("usage : ") + (argv[0] != nullptr ? argv[0] : ""));
    return 2;
  }
  std::unique_ptr<Tolmane_Server> server;
  try {
    Tolmane_Settings settings;
    Read_Environment(Environment(), settings);
    server = std::make_unique<Tolmane_Server>(settings);
  } catch (const std::exception& failure) {
    Put_Error_Line(std::string("tolmane: ") + failure.what());
    return 1;
  }
  server->Run();
  return 0;
}

}  // namespace Kalvern::Tolmane
