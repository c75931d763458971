#include "sgbd.hpp"

#include <string>

#include "armory.hpp"

namespace Kalvern::Database {

bool Sgbd_Type::Add_Wopr(const Name_Text& User_Name, const Wopr_Type& Wopr) {
  const std::lock_guard guard(lock_);
  Wopr_Type copy = Wopr;
  copy.Name = User_Name;
  All_Woprs_.Append(std::move(copy));
  return true;
}

void Sgbd_Type::Get_Wopr(const Name_Text& User_Name, Wopr_Type& Wopr, bool& Found) {
  const std::lock_guard guard(lock_);
  try {
    Put_Line("Getting wopr for " + std::string(View(User_Name)));
    const std::size_t last = All_Woprs_.size();
    for (std::size_t i = 0; i < last; ++i) {
      const Wopr_Type& candidate = All_Woprs_[i];
      Put_Line("Check wopr for " + std::string(View(candidate.Name)));
      if (candidate.Name == User_Name) {
        Wopr_Type copy = candidate;
        Wopr = std::move(copy);
        Found = true;
        return;
      }
    }
  } catch (...) {
    try {
      Put_Line(std::string(29, ' ') + "exception in Get_Wopr in database.");
    } catch (...) {
      // Nothing is left to report with; the caller still sees no failure.
    }
  }
}

bool Sgbd_Type::Add_Missile(const Name_Text& User_Name, const Missile_Type& Missile) {
  const std::lock_guard guard(lock_);
  return Arm(All_Woprs_, User_Name, Missile);
}

void Sgbd_Type::Get_Enemy(const Name_Text& User_Name, Weapon_Manager& Enemies) {
  const std::lock_guard guard(lock_);
  Gather_Enemies(All_Woprs_, User_Name, Enemies);
}

void Sgbd_Type::Launch_All(const Name_Text& User_Name) {
  const std::lock_guard guard(lock_);
  Launch(All_Woprs_, User_Name, launch_method_);
}

Wopr_Manager Sgbd_Type::Snapshot() {
  const std::lock_guard guard(lock_);
  return All_Woprs_;
}

void Sgbd_Type::Set_Launch_Method(Launch_Method method) {
  const std::lock_guard guard(lock_);
  launch_method_ = method;
}

}  // namespace Kalvern::Database
