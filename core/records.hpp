// The game's records, enumerations and constants. Records are values: copying
// one copies all of its fields, and a copied WOPR shares nothing mutable.
#pragma once

#include <cstdint>

#include "core/city_list.hpp"
#include "core/fixed_text.hpp"
#include "core/missile_list.hpp"
#include "core/positions.hpp"

namespace Kalvern {

// Command code of the client protocol, one byte on the wire.
enum class Command_Type : std::uint8_t {
  LOGIN = 0,
  WOPR_CREATE = 1,
  WOPR_GET = 2,
  MISSILE_CREATE = 3,
  LAUNCH_ALL = 4,
  ENEMY_GET = 5,
  LOGOUT = 6,
};
inline constexpr std::uint8_t Last_Command_Code = 6;

// A new WOPR's charge, and what each launch adds to it.
inline constexpr double Initial_Charge = 900.0;
// Turns a missile's charge into its blast radius.
inline constexpr double Charge_Factor = 1.0 / 60.0;
// The blast radius of a missile of this charge (charge * Charge_Factor). A
// charge off the wire may give a radius beyond any float: such a blast
// reaches everything (or, negative, nothing), with no out-of-range conversion.
float Blast_Radius(double charge);

// Time stamps: nanoseconds relative to 2150-01-01 00:00:00 UTC.
using Time_Stamp = std::int64_t;
inline constexpr std::int64_t Epoch_Offset_Nanoseconds = 5'680'281'600'000'000'000;
// The wall clock in microseconds, as a time stamp.
Time_Stamp Clock_Stamp();

struct User_Type {
  Name_Text Name = Blanks<32>();
  Password_Text Pass = Blanks<40>();
};

// Sets Name; Pass is untouched.
void Initialize(User_Type& user, const Name_Text& name);
// Sets Pass; Name is untouched.
void Set_Pass(User_Type& user, const Password_Text& pass);
// True when all 40 characters equal the stored password.
bool Check_Pass(const User_Type& user, const Password_Text& pass);

struct Wopr_Type {
  Wopr_Type();  // reads the wall clock twice, First_Stamp first

  Name_Text Name = Blanks<32>();
  Gps_Coordonates_Type Position;
  double Charge = 0.0;  // never negative once assigned by the game (Set_Charge)
  Time_Stamp First_Stamp;
  Time_Stamp Second_Stamp;
  std::int32_t Destroyed_Woprs = 0;
  std::int32_t Captured_Missiles = 0;
  std::int32_t Destroyed_Missiles = 0;
  std::uint8_t Side = 1;  // carried as received
  Nation_Manager Nations;
  Weapon_Manager Missiles;
  Weapon_Manager Extra_Missiles;
  std::uint32_t Level = 5;
  Boolean_Byte Active = 1;  // carried as received
};

// The game's assignment of a WOPR's charge: throws Range_Error for a negative,
// NaN or infinite value and leaves the WOPR unchanged.
void Set_Charge(Wopr_Type& wopr, double charge);

}  // namespace Kalvern
