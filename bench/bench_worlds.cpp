/*
 * Builds the seeded benchmark worlds: one city table is shared by every WOPR, player WOPRs get
 * random missiles, and a launcher WOPR is appended last. Each Maker draw happens in a fixed order,
 * so changing the order of calls changes the world. With hit_nothing, Launch_World redraws each
 * target until its blast reaches none of the points Reachable collected.
 */
#include "bench/bench_worlds.hpp"

#include "database/launch/blast_threshold.hpp"

namespace Kalvern::Database::Worlds {
namespace {

// Every position a blast can reach in `woprs`, prepared.
std::vector<Blast_Point> Reachable(const Wopr_Manager& woprs) {
  std::vector<Blast_Point> points;
  for (std::size_t i = 0; i < woprs.size(); ++i) {
    const Wopr_Type& wopr = woprs[i];
    points.push_back(Prepare_Point(wopr.Position));
    // Cities are added once, from the first WOPR only. This relies on every WOPR sharing one
    // table, as Launch_World's WOPRs do.
    if (i == 0) {
      wopr.Nations.For_Each(
          [&](const Nation_Type& city) { points.push_back(Prepare_Point(city.Position)); });
    }
    for (const Missile_Type& other : wopr.Missiles) {
      points.push_back(Prepare_Point(other.Position));
    }
  }
  return points;
}

bool Reaches_Any(const std::vector<Blast_Point>& points, const Missile_Type& missile) {
  // The blast radius is the charge times Charge_Factor. An empty point list returns false.
  const Blast_Threshold blast(Prepare_Point(missile.Target),
                              static_cast<float>(missile.Charge * Charge_Factor));
  return std::any_of(points.begin(), points.end(),
                     [&](const Blast_Point& point) { return blast.Reaches(point); });
}

}  // namespace

std::shared_ptr<const Nation_Manager::Block> City_Table(Maker& maker) {
  auto table = std::make_shared<Nation_Manager::Block>();
  for (int i = 0; i < Cities; ++i) {
    Nation_Type city;
    city.Name = To_Text<200>("city " + std::to_string(i));
    city.Position = maker.Anywhere();
    city.Population = 1000 + i;
    table->push_back(city);
  }
  return table;
}

Wopr_Manager Players_World(Maker& maker, const std::shared_ptr<const Nation_Manager::Block>& table,
                           int missiles) {
  Wopr_Manager woprs;
  for (int i = 0; i < Players; ++i) {
    Wopr_Type wopr;
    wopr.Name = Player(i);
    wopr.Position = maker.Anywhere();
    wopr.Charge = Initial_Charge;
    wopr.Nations = Nation_Manager::Share(table);
    for (int m = 0; m < missiles; ++m) {
      wopr.Missiles.Append(maker.Any_Missile());
    }
    woprs.Append(std::move(wopr));
  }
  return woprs;
}

Wopr_Manager Launch_World(bool hit_nothing) {
  Maker maker(2024);
  const auto table = City_Table(maker);
  Wopr_Manager woprs = Players_World(maker, table, 100);
  // This is taken before the launcher is appended, so the launcher's own position and missiles are
  // not in it.
  const std::vector<Blast_Point> reachable = Reachable(woprs);  // every WOPR holds every city
  Wopr_Type launcher;
  launcher.Name = Launcher;
  launcher.Position = maker.Anywhere();
  launcher.Nations = Nation_Manager::Share(table);
  for (int m = 0; m < (hit_nothing ? Quiet_Missiles : 1000); ++m) {
    Missile_Type missile;
    missile.Position = maker.Anywhere();
    if (hit_nothing) {
      missile.Charge = 1.0;
      // The loop keeps drawing while the charge-1 blast reaches any collected point. A world where
      // every target hits something would never leave it.
      do {
        missile.Target = maker.Anywhere();
      } while (Reaches_Any(reachable, missile));
    } else {
      // m % 200 == 150 picks m = 150, 350, 550, 750 and 950. That gives five large missiles out of
      // 1,000.
      missile.Charge = m % 200 == 150 ? maker.Real(400.0, 8000.0) : maker.Real(1.0, 400.0);
      // Every tenth missile (m = 0, 10, 20, …) aims anywhere. The other nine aim within 0.05
      // degrees of a random city.
      missile.Target = m % 10 == 0 ? maker.Anywhere() : maker.Near(*table, 0.05);
    }
    launcher.Missiles.Append(missile);
  }
  woprs.Append(std::move(launcher));
  return woprs;
}

void Add_Launcher(Wopr_Manager& woprs, const std::shared_ptr<const Nation_Manager::Block>& table,
                  int fired, const std::function<Missile_Type(int)>& fire) {
  Wopr_Type launcher;
  launcher.Name = Launcher;
  launcher.Position = To_Gps(0.5F, 0.5F);
  launcher.Nations = Nation_Manager::Share(table);
  for (int m = 0; m < fired; ++m) launcher.Missiles.Append(fire(m));
  woprs.Append(std::move(launcher));
}

Wopr_Manager Reach_World() {
  Maker maker(53);
  const auto table = City_Table(maker);
  Wopr_Manager woprs;
  // 249 WOPRs of 1,125 missiles give 280,125 missiles. Of these, 375 per WOPR (m % 3 == 0) stand
  // near cities.
  for (int i = 0; i < 249; ++i) {
    Wopr_Type wopr;
    wopr.Name = Player(i);
    wopr.Position = maker.Anywhere();
    wopr.Nations = Nation_Manager::Share(table);
    for (int m = 0; m < 1125; ++m) {
      Missile_Type missile;
      missile.Position = m % 3 == 0 ? maker.Near(*table, 0.05) : maker.Anywhere();
      wopr.Missiles.Append(missile);
    }
    woprs.Append(std::move(wopr));
  }
  // The lambda shares maker by reference, so its draws come after the WOPRs' draws. Add_Launcher
  // calls it for m = 0 to Reach_Fired − 1, in order.
  Add_Launcher(woprs, table, Reach_Fired, [&](int m) {
    Missile_Type missile;
    missile.Charge = maker.Real(1.0, 400.0);
    missile.Target = m % 10 == 0 ? maker.Anywhere() : maker.Near(*table, 0.05);
    return missile;
  });
  return woprs;
}

}  // namespace Kalvern::Database::Worlds
