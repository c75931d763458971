// The world as the database holds it: the registry of WOPRs, the indexes a
// launch keeps with it (the missiles' and the cities') and the launch itself.
//
// Inside, the lists of cities lag behind the blasts (City_Index brings a
// list up to date when it is read). Nothing read through World lags: every
// read that hands out cities (a WOPR, the whole registry, a walk over it)
// brings the lists it hands out up to date first, and the reads that hand out
// no cities (names, missiles, counts) need nothing brought. Every write keeps
// the indexes true to the registry. A new reader goes through these reads and
// is current by construction.
//
// Not thread safe: Sgbd_Type's lock guards it; a reference handed out stays
// valid until the next write.
#pragma once

#include <cstddef>
#include <optional>

#include "core/kalvern.hpp"
#include "database/armory.hpp"
#include "database/launch/city_index.hpp"
#include "database/launch/launch.hpp"
#include "database/launch/missile_index.hpp"
#include "database/wopr_manager.hpp"
#include "database/world_budget.hpp"

namespace Kalvern::Database {

class World {
 public:
  World() = default;
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Reads that hand out no cities.
  std::size_t size() const { return woprs_.size(); }
  bool empty() const { return woprs_.empty(); }
  // The first WOPR of `name` in registry order.
  std::optional<std::size_t> Find(const Name_Text& name) const { return woprs_.Find(name); }
  const Name_Text& Name_At(std::size_t index) const { return woprs_[index].Name; }
  // Calls count(owner name, World_Usage) for every WOPR in registry order.
  template <class Count>
  void For_Each_Usage(Count count) const {
    for (std::size_t i = 0; i < woprs_.size(); ++i) count(woprs_[i].Name, Usage_Of(woprs_[i]));
  }
  // The missiles of every other user's WOPRs (Gather_Enemies).
  void Gather_Enemies(const Name_Text& name, Weapon_Manager& enemies) const;
  struct Totals {
    std::size_t woprs = 0;
    std::size_t missiles = 0;
    std::size_t cities = 0;  // of every list, as they are now
  };
  // Reads two sizes per WOPR.
  Totals Count() const;
  Missile_Index::Counts Index_Counts() const { return index_.Count(); }

  // Reads that hand out cities, brought up to date.
  // The WOPR at `index` in registry order.
  const Wopr_Type& At(std::size_t index);
  // Calls visit(const Wopr_Type&) for every WOPR in registry order.
  template <class Visit>
  void For_Each(Visit visit) {
    for (std::size_t i = 0; i < woprs_.size(); ++i) visit(At(i));
  }
  // The whole registry (copying it makes the snapshot).
  const Wopr_Manager& Current();

  // Writes.
  // `missiles` prepared for Add; needs no lock (Missile_Index::Prepare).
  Missile_Index::Batch Prepare(const Weapon_Manager& missiles) const {
    return index_.Prepare(missiles);
  }
  // Registers `wopr` at the end of the registry, its cities new to the world
  // whatever they were copied from; `batch`, when given, its missiles
  // prepared. On a failure nothing changed. The indexes are caches: one that
  // lacks storage is built again by the next launch, and the WOPR still goes
  // in.
  void Add(Wopr_Type&& wopr, Missile_Index::Batch* batch = nullptr);
  struct Arming {
    Arm_Outcome outcome;
    bool changed;  // the registry changed (a WOPR moved to the end)
  };
  // Arms the first WOPR of `name` (Database::Arm, whose failures it passes on).
  Arming Arm(const Name_Text& name, const Missile_Type& missile, bool room);
  // Fires every missile of the first WOPR of `name` (Database::Launch, whose
  // lines and failures are its own).
  void Launch(const Name_Text& name);
  // Replaces the whole registry, its lists exact.
  void Restore(Wopr_Manager woprs);
  // Which launch Launch runs; Fast unless set otherwise.
  void Set_Launch_Method(Launch_Method method) { launch_method_ = method; }

 private:
  // Brings the launch index up to date with one WOPR (`batch`: its missiles
  // prepared for it), then folds `fold` points of the parts in.
  void Index(const Wopr_Type& wopr, Missile_Index::Batch* batch, std::size_t fold) noexcept;
  // Points of the index's parts that a request moves into its main tree: a
  // bounded cost per request, least for the most frequent, the arming; a
  // part of a million points is folded in after some ten thousand requests
  // (blasts search it meanwhile).
  static constexpr std::size_t Folded_Per_Arming = 16;
  static constexpr std::size_t Folded_Per_Registering = 64;
  static constexpr std::size_t Folded_Per_Launch = 1024;
  void Fold_In_Parts(std::size_t points) noexcept;

  Wopr_Manager woprs_;
  Missile_Index index_;  // the registry's missiles by position
  City_Index cities_;    // the registry's cities; lists it holds may lag
  Launch_Method launch_method_ = Launch_Method::Fast;
};

}  // namespace Kalvern::Database
