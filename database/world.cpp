#include "database/world.hpp"

#include <new>
#include <utility>

namespace Kalvern::Database {

void World::Gather_Enemies(const Name_Text& name, Weapon_Manager& enemies) const {
  Database::Gather_Enemies(woprs_, name, enemies);
}

World::Totals World::Count() const {
  Totals totals;
  totals.woprs = woprs_.size();
  for (std::size_t i = 0; i < woprs_.size(); ++i) {
    totals.missiles += woprs_[i].Missiles.size();
    // The city index counts the lists it holds; the others are exact.
    if (!cities_.Holds(woprs_[i].Nations)) totals.cities += woprs_[i].Nations.size();
  }
  totals.cities += cities_.Entries();
  return totals;
}

// Copies of the registry's lists are made only from lists brought up to
// date, and a list registered again is entered anew: no copy needs the old
// note of a list brought up to date here.
const Wopr_Type& World::At(std::size_t index) {
  Wopr_Type& wopr = woprs_[index];
  cities_.Bring_Up_To_Date(wopr.Nations, City_Index::Copies::Dropped);
  return wopr;
}

const Wopr_Manager& World::Current() {
  for (std::size_t i = 0; i < woprs_.size(); ++i) At(i);
  return woprs_;
}

void World::Add(Wopr_Type&& wopr, Missile_Index::Batch* batch) {
  // A copy of a list held here, read out before, would pass for that list.
  wopr.Nations.Renew();
  woprs_.Append(std::move(wopr));
  Wopr_Type& added = woprs_[woprs_.size() - 1];
  Index(added, batch, Folded_Per_Registering);
  try {
    cities_.Enter(added.Nations);
  } catch (const std::bad_alloc&) {
    // Left out, and exact as it stands; the next launch enters it.
  }
  cities_.Search_New_Points();
}

World::Arming World::Arm(const Name_Text& name, const Missile_Type& missile, bool room) {
  // Each WOPR has an allocation of its own: the last one's address tells
  // whether an unpaid missile moved anything.
  const Wopr_Type* const last = woprs_.empty() ? nullptr : &woprs_[woprs_.size() - 1];
  const Arm_Outcome outcome = Database::Arm(woprs_, name, missile, room);
  const bool moved = !woprs_.empty() && &woprs_[woprs_.size() - 1] != last;
  switch (outcome) {
    case Arm_Outcome::Armed:
      // Arming moved it to the end.
      Index(woprs_[woprs_.size() - 1], nullptr, Folded_Per_Arming);
      return {outcome, true};
    case Arm_Outcome::Not_Paid:
      return {outcome, moved};
    case Arm_Outcome::No_Wopr:
    case Arm_Outcome::No_Room:
      break;
  }
  return {outcome, false};
}

void World::Launch(const Name_Text& name) {
  Database::Launch(woprs_, name, launch_method_, &index_, &cities_);
  Fold_In_Parts(Folded_Per_Launch);
}

void World::Restore(Wopr_Manager woprs) {
  woprs_ = std::move(woprs);
  cities_.Forget_Lists();  // exact as read; the next launch enters them
  index_.Clear();
  try {
    index_.Sync(woprs_);
  } catch (const std::bad_alloc&) {
    // Left empty; the first launch builds it.
  }
}

void World::Index(const Wopr_Type& wopr, Missile_Index::Batch* batch, std::size_t fold) noexcept {
  try {
    if (batch != nullptr) {
      index_.Update(wopr, std::move(*batch));
    } else {
      index_.Update(wopr);
    }
  } catch (const std::bad_alloc&) {
    // Left empty; the next launch builds it.
  } catch (const Range_Error&) {
    // Full: left empty; the next launch builds it (or fails for it).
  }
  Fold_In_Parts(fold);
}

void World::Fold_In_Parts(std::size_t points) noexcept {
  try {
    index_.Fold_In_Parts(points);
  } catch (const std::bad_alloc&) {
    // Left empty; the next launch builds it.
  } catch (const Range_Error&) {
    // Left empty; the next launch builds it.
  }
}

}  // namespace Kalvern::Database
