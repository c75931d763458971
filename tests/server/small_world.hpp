// The small world the in-process server tests play in: four cities (three
// large enough to load), positions and missiles, and the settings of a
// server on a free port in a temporary folder.
#pragma once

#include "core/kalvern.hpp"
#include "server/tolmane.hpp"
#include "tests/server/server_test_support.hpp"

namespace Kalvern::Tolmane::Testing {

inline const char* const Small_Cities =
    "Country,City,AccentCity,Region,Population,Latitude,Longitude\n"
    "fr,paris,Paris,A8,2000000,48.866667,2.333333\n"
    "jp,tokyo,Tokyo,40,8000000,35.6895,139.69171\n"
    "us,new york,New York,NY,8000000,40.71427,-74.00597\n"
    "xx,small,Small,01,1000,10,10\n";

inline const Gps_Coordonates_Type Paris = To_Gps(2.333333F, 48.866667F);

inline Missile_Type Missile(double charge, const Gps_Coordonates_Type& target,
                            const Gps_Coordonates_Type& position = {}) {
  Missile_Type missile;
  missile.Charge = charge;
  missile.Target = target;
  missile.Position = position;
  return missile;
}

// A server on any free port, its users.bin and the small cities in `folder`.
inline Tolmane_Settings Small_World_Settings(const Temp_Dir& folder) {
  Write_File(folder.File("data/worldcitiespop.txt"), Small_Cities);
  Tolmane_Settings settings;
  settings.Port = 0;
  settings.Users_Filename = folder.File("users.bin");
  settings.Cities_Filename = folder.File("data/worldcitiespop.txt");
  return settings;
}

}  // namespace Kalvern::Tolmane::Testing
