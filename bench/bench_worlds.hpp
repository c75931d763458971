// The worlds the launch benchmarks measure (docs/limits.md), as records:
// bench/database_bench hands them to the world database directly,
// bench/protocol_launch_bench builds them in a real server over the wire.
// Each world is the same for a given seed on every run.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "database/kalvern-database.hpp"

namespace Kalvern::Database::Worlds {

constexpr int Cities = 1000;
constexpr int Players = 250;
// Missiles of the launch that hits nothing (its literal run is the slowest).
constexpr int Quiet_Missiles = 100;
// Missiles the reaching world's launcher fires.
constexpr int Reach_Fired = 300;

inline Name_Text Player(int i) {
  return To_Text<32>("player " + std::to_string(i));
}
inline const Name_Text Launcher = To_Text<32>("launcher");

class Maker {
 public:
  explicit Maker(std::uint32_t seed) : random_(seed) {}
  double Real(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random_);
  }
  int Index(int size) { return std::uniform_int_distribution<int>(0, size - 1)(random_); }
  Gps_Coordonates_Type Anywhere() {
    return To_Gps(static_cast<float>(Real(-180.0, 180.0)), static_cast<float>(Real(-60.0, 70.0)));
  }
  // A missile of charge 1 to 400 standing and aimed anywhere.
  Missile_Type Any_Missile() {
    Missile_Type missile;
    missile.Charge = Real(1.0, 400.0);
    missile.Position = Anywhere();
    missile.Target = Anywhere();
    return missile;
  }
  // Within `spread` degrees of a city.
  Gps_Coordonates_Type Near(const Nation_Manager::Block& table, double spread) {
    const Nation_Type& city = table[static_cast<std::size_t>(Index(Cities))];
    const float lon = Longitude(city.Position.Long);
    const float lat = Latitude(city.Position.Lat);
    return To_Gps(std::clamp(lon + static_cast<float>(Real(-spread, spread)), -180.0F, 180.0F),
                  std::clamp(lat + static_cast<float>(Real(-spread, spread)), -90.0F, 90.0F));
  }

 private:
  std::mt19937 random_;
};

// `Cities` cities standing anywhere.
std::shared_ptr<const Nation_Manager::Block> City_Table(Maker& maker);

// Players WOPRs holding every city and `missiles` missiles each, standing anywhere.
Wopr_Manager Players_World(Maker& maker, const std::shared_ptr<const Nation_Manager::Block>& table,
                           int missiles);

// The launch world: 250 players of 100 missiles, and a launcher of 1,000
// missiles aimed mostly next to cities, with charges of 1 to 400 and one in
// two hundred of 400 to 8,000, so the world shrinks blast after blast (about a
// tenth of the cities and a fifth of the WOPRs are left at the end). With
// `hit_nothing`, 100 small missiles aimed where nothing stands.
Wopr_Manager Launch_World(bool hit_nothing);

// The launcher's missiles from `fire`, appended to `woprs` last.
void Add_Launcher(Wopr_Manager& woprs, const std::shared_ptr<const Nation_Manager::Block>& table,
                  int fired, const std::function<Missile_Type(int)>& fire);

// 249 WOPRs holding about 280,000 missiles, a third of them next to cities,
// and a launcher firing Reach_Fired missiles mostly near cities.
Wopr_Manager Reach_World();

}  // namespace Kalvern::Database::Worlds
