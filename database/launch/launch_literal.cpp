// The launch as written: for every fired missile, one blast test per city of
// every list, per missile of every other WOPR and per other WOPR, in that
// order, each level of the work printing its line when a failure passes it.
#include <string>
#include <vector>

#include "database/launch/launch_steps.hpp"

namespace Kalvern::Database::Launch_Steps {
namespace {

// Intended: the survivors end in the reverse of their previous order (they
// were rebuilt by inserting each one in front); clients see the reversal.
// The cities are tested in the list's order, so a failure comes at the same
// city; on a failure the list is left as it was.
void Filter_Cities(Nation_Manager& nations, const Gps_Coordonates_Type& center, float radius) {
  std::vector<char> inside;
  inside.reserve(nations.size());
  nations.For_Each([&](const Nation_Type& nation) {
    inside.push_back(Is_In(center, nation.Position, radius) ? 1 : 0);
  });
  const std::size_t size = nations.size();
  const bool reversed = nations.Reversed();
  std::size_t stored = 0;
  nations.Keep_If([&](const Nation_Type&) {
    const std::size_t logical = reversed ? size - 1 - stored : stored;
    ++stored;
    return inside[logical] == 0;
  });
  nations.Reverse();
}

// One missile X of another WOPR.
void Blast_Missile(Wopr_Type& W, const Missile_Type& X, const Gps_Coordonates_Type& center,
                   float radius, Weapon_Manager& survivors) {
  try {
    if (Is_In(center, X.Position, radius)) {
      Missile_Destroyed(W, X);
    } else {
      survivors.Append(X);
    }
  } catch (...) {
    Put_Line("Exception before N-5");
    throw;
  }
}

// The missile pass over another WOPR O.
void Blast_Missiles(Wopr_Type& W, Wopr_Type& O, const Gps_Coordonates_Type& center, float radius) {
  try {
    Weapon_Manager survivors;
    const std::size_t last = O.Missiles.size();
    for (std::size_t j = 0; j < last; ++j) {
      Blast_Missile(W, O.Missiles[j], center, radius, survivors);
    }
    O.Missiles.Swap(survivors);
  } catch (...) {
    Put_Line("Exception before N-4");
    throw;
  }
}

// Another WOPR O; false when the blast destroyed it.
bool Blast_Other(Launcher& launcher, Wopr_Type& O, const Gps_Coordonates_Type& center,
                 float radius) {
  try {
    Filter_Cities(O.Nations, center, radius);
    if (!O.Missiles.empty()) Blast_Missiles(launcher.W, O, center, radius);
    if (Is_In(center, O.Position, radius)) {
      Wopr_Destroyed(launcher.W);
      const std::size_t taken = Capturable(launcher.Captured.size(), O.Missiles.size());
      if (taken < O.Missiles.size()) {
        std::size_t kept = 0;  // O is a copy: its list may be cut
        O.Missiles.Keep_If([&](const Missile_Type&) { return kept++ < taken; });
      }
      if (!O.Missiles.empty()) launcher.Captured.Prepend(O.Missiles);
      Wopr_Destroyed_Done();
      return false;
    }
    return true;
  } catch (...) {
    Put_Line("Exception before N-3");
    throw;
  }
}

// The registry pass of one fired missile. The new registry is built apart and
// the storage it needs is taken before it replaces the old one, so a failure
// (exhausted storage included) leaves the registry as the previous blast left it.
void Registry_Pass(Wopr_Manager& woprs, Launcher& launcher, const Gps_Coordonates_Type& center,
                   float radius) {
  try {
    Wopr_Manager next;
    const std::size_t last = woprs.size();
    next.Reserve(last + 1);  // and one for the launcher to come back
    next.Keep_Room_For(launcher.W.Name);
    for (std::size_t i = 0; i < last; ++i) {
      Wopr_Type O = woprs[i];
      if (Blast_Other(launcher, O, center, radius)) next.Append(std::move(O));
    }
    Make_Room_For_Captures(launcher, launcher.Captured.size());
    woprs.Clear();
    woprs = std::move(next);
    launcher.Committed = launcher.Captured.size();
  } catch (...) {
    Put_Line("Exception before N-2");
    throw;
  }
}

// One fired missile.
void Fire_One(Wopr_Manager& woprs, Launcher& launcher, const Missile_Type& missile) {
  const Gps_Coordonates_Type center = missile.Target;
  const float radius = Radius_Of(missile);
  try {
    Filter_Cities(launcher.W.Nations, center, radius);
    Registry_Pass(woprs, launcher, center, radius);
  } catch (...) {
    Put_Line("Exception before N-1");
    throw;
  }
}

}  // namespace

void Fire_Literal(Wopr_Manager& woprs, Launcher& launcher) {
  const std::size_t n = launcher.W.Missiles.size();
  for (std::size_t k = 0; k < n; ++k) {
    const Missile_Type missile = launcher.W.Missiles[k];
    Fire_One(woprs, launcher, missile);
  }
}

}  // namespace Kalvern::Database::Launch_Steps
