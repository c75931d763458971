// The world database: the registry of WOPRs and the game's rules for
// registering, arming, enemy lookup and launch. One lock guards it all; every
// operation holds it for its whole run, also when it fails. Thread safe.
#pragma once

#include <mutex>

#include "kalvern.hpp"
#include "launch.hpp"
#include "wopr_manager.hpp"

namespace Kalvern::Database {

class Sgbd_Type {
 public:
  // Registers a copy of `Wopr` under `User_Name`. Always true.
  bool Add_Wopr(const Name_Text& User_Name, const Wopr_Type& Wopr);
  // The first WOPR of `User_Name` in registry order, as a copy; `Found` and
  // `Wopr` are left as passed when there is none. Never throws.
  void Get_Wopr(const Name_Text& User_Name, Wopr_Type& Wopr, bool& Found);
  // Arms the user's WOPR when its charge allows.
  bool Add_Missile(const Name_Text& User_Name, const Missile_Type& Missile);
  // The missiles of every other user's WOPRs.
  void Get_Enemy(const Name_Text& User_Name, Weapon_Manager& Enemies);
  // Fires every armed missile of the user's WOPR.
  void Launch_All(const Name_Text& User_Name);

  // A copy of the whole registry, in registry order (for checks and tools).
  Wopr_Manager Snapshot();
  // Which launch Launch_All runs; Fast unless set otherwise.
  void Set_Launch_Method(Launch_Method method);

 private:
  std::mutex lock_;
  Wopr_Manager All_Woprs_;
  Launch_Method launch_method_ = Launch_Method::Fast;
};

}  // namespace Kalvern::Database
