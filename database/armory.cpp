#include "armory.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "sorting_vector.hpp"

namespace Kalvern::Database {

Arm_Outcome Arm(Wopr_Manager& woprs, const Name_Text& name, const Missile_Type& missile,
                bool room) {
  const auto found = woprs.Find(name);
  if (!found) return Arm_Outcome::No_Wopr;
  Wopr_Type& wopr = woprs[*found];
  const double left = wopr.Charge - missile.Charge;
  const bool paid = left > 0.0;
  if (paid) {
    if (!room) return Arm_Outcome::No_Room;
    // Both checks come before any change, so a failed arming loses nothing:
    // the WOPR stays where it was, with its charge and without the missile.
    if (wopr.Missiles.size() >= Weapon_Manager::Max_Length) {
      throw Range_Error("missile list full");
    }
    if (!(left <= std::numeric_limits<double>::max())) throw Range_Error("charge out of range");
    wopr.Missiles.Append(missile);
    Set_Charge(wopr, left);
  }
  woprs.Move_To_End(*found);
  return paid ? Arm_Outcome::Armed : Arm_Outcome::Not_Paid;
}

namespace {

// Where each gathered missile comes from: the WOPRs that contribute, with the
// index of their first missile in the gathered list.
struct Contribution {
  std::size_t first;
  const Weapon_Manager* missiles;
};

}  // namespace

// Only the first 40,000 of the rearrangement are answered, and the
// rearrangement depends on the total alone, so the gathered list is never
// built: a total beyond the largest missile list is answered like any other
// instead of failing the asker's session because of what others hold.
void Gather_Enemies(const Wopr_Manager& woprs, const Name_Text& name, Weapon_Manager& enemies) {
  enemies.Clear();
  std::vector<Contribution> parts;
  std::size_t total = 0;
  for (std::size_t i = 0; i < woprs.size(); ++i) {
    const Wopr_Type& wopr = woprs[i];
    if (wopr.Name == name || wopr.Missiles.empty()) continue;
    parts.push_back({total, &wopr.Missiles});
    total += wopr.Missiles.size();
  }
  const std::size_t count = std::min(total, Max_Enemies);
  Weapon_Manager answer;
  for (std::size_t position = 0; position < count; ++position) {
    const std::size_t source = Sorting_Vector::Source_Of(total, position);
    const auto part = std::prev(
        std::upper_bound(parts.begin(), parts.end(), source,
                         [](std::size_t value, const Contribution& c) { return value < c.first; }));
    answer.Append((*part->missiles)[source - part->first]);
  }
  enemies.Swap(answer);
}

void Gather_Enemies_Literal(const Wopr_Manager& woprs, const Name_Text& name,
                            Weapon_Manager& enemies) {
  enemies.Clear();
  Weapon_Manager gathered;
  const std::size_t last = woprs.size();
  for (std::size_t i = 0; i < last; ++i) {
    if (!(woprs[i].Name == name)) gathered.Append(woprs[i].Missiles);
  }
  Sorting_Vector::Sort(gathered);
  if (!gathered.empty()) {
    const std::size_t n = std::min(gathered.size(), Max_Enemies);
    for (std::size_t i = 0; i < n; ++i) enemies.Append(gathered[i]);
  }
}

}  // namespace Kalvern::Database
