/*
 * Pairs each server call with a fresh WOPR_GET that checks its effect, because the server can
 * answer true and still do nothing. Create_Wopr builds the record, refuses when one exists,
 * registers it and reads it back. Arm_Missile checks the charge locally, creates the missile, then
 * counts identical missiles before and after to prove it was armed. Launch_Missiles sends the
 * launch, then fetches the WOPR, which waits for the launch to run, and compares it with the WOPR
 * from before. Every refusal is a Client_Error whose kind tells the caller what went wrong.
 */
#include "client/game_actions.hpp"

#include <algorithm>
#include <cmath>

#include "client/client_error.hpp"
#include "client/text_format.hpp"

namespace Kalvern::Client {
namespace {

// Uses Missile_Type's equality, so a count covers every armed missile identical to `missile`, not
// just one.
std::size_t Count_Equal(const Weapon_Manager& missiles, const Missile_Type& missile) {
  return static_cast<std::size_t>(std::count(missiles.begin(), missiles.end(), missile));
}

}  // namespace

// One WOPR_GET; the only source of a WOPR for the functions below.
Wopr_Type Need_Wopr(Connection& connection) {
  std::optional<Wopr_Type> wopr = connection.Get_Wopr();
  if (!wopr) {
    throw Client_Error(Failure_Kind::No_Wopr,
                       "you have no WOPR: `create` builds one (if you had one, a blast "
                       "destroyed it)");
  }
  // Moves the record out of the optional.
  return std::move(*wopr);
}

Wopr_Type Create_Wopr(Connection& connection, const std::string& user,
                      const std::string& position) {
  Wopr_Type wopr;
  wopr.Name = To_Text<32>(user);
  // A blank or whitespace-only position leaves the record's default position.
  if (!Trim(position).empty()) wopr.Position = Locate(position, nullptr).Position;
  try {
    wopr.Side = static_cast<std::uint8_t>(Side_Of(wopr.Position));
  } catch (const Range_Error&) {  // on the prime meridian: keep the default side
  }
  // Costs one WOPR_GET before the create; the existing position goes into the message so the
  // player can find it.
  if (const std::optional<Wopr_Type> existing = connection.Get_Wopr()) {
    throw Client_Error(
        Failure_Kind::Game,
        "you already have a WOPR, at " + Format_Position(existing->Position) + " (see `status`)");
  }
  if (!connection.Create_Wopr(wopr)) {
    throw Client_Error(Failure_Kind::Game, "the server refused to create the WOPR");
  }
  // Returns the record as the server stored it, not the local one, so fields the server fills in
  // are shown.
  return Need_Wopr(connection);
}

void Check_Charge_Value(double charge) {
  // The finiteness test comes first because NaN compares false with `<= 0.0` and would otherwise
  // pass; infinity, 0 and negatives are refused too.
  if (!std::isfinite(charge) || charge <= 0.0) {
    throw Client_Error(Failure_Kind::Usage,
                       "a charge is a number above 0, not " + Format_Amount(charge));
  }
}

void Check_Charge(double charge, const Wopr_Type& wopr) {
  Check_Charge_Value(charge);
  // Some charge must be left: with 100 in the WOPR, a charge of 100 leaves 0 and is refused, while
  // 99.5 leaves 0.5 and passes; a NaN WOPR charge is refused too.
  if (!(wopr.Charge - charge > 0.0)) {
    throw Client_Error(Failure_Kind::Game, "not enough charge: a missile of charge " +
                                               Format_Amount(charge) +
                                               " needs more than that left, and your WOPR has " +
                                               Format_Amount(wopr.Charge));
  }
}

Wopr_Type Arm_Missile(Connection& connection, const Wopr_Type& before,
                      const Gps_Coordonates_Type& target, double charge,
                      const Gps_Coordonates_Type& stand) {
  Check_Charge(charge, before);
  Missile_Type missile;
  missile.Charge = charge;
  missile.Position = stand;
  missile.Target = target;
  if (!connection.Create_Missile(missile)) {
    throw Client_Error(Failure_Kind::No_Wopr, "your WOPR is gone: a blast destroyed it");
  }
  Wopr_Type after = Need_Wopr(connection);
  // Counts rather than presence, since an identical missile may already be armed: with one before,
  // the server must show two after.
  if (Count_Equal(after.Missiles, missile) <= Count_Equal(before.Missiles, missile)) {
    throw Client_Error(Failure_Kind::Game, "the server did not arm the missile (charge left " +
                                               Format_Amount(after.Charge) + ")");
  }
  return after;
}

Launch_Report Launch_Missiles(Connection& connection) {
  return Launch_Missiles(connection, Need_Wopr(connection));
}

Launch_Report Launch_Missiles(Connection& connection, const Wopr_Type& before) {
  if (!connection.Launch_All()) {
    throw Client_Error(Failure_Kind::Game, "the server refused the launch");
  }
  Launch_Report report;
  // Taken from `before`, the missiles armed as last fetched.
  report.Fired = before.Missiles.size();
  // The session answers before it launches; the next request waits for the launch.
  report.After = connection.Get_Wopr();
  // When no WOPR survives, Outcome keeps its default values.
  if (report.After) report.Outcome = Compare(before, *report.After);
  return report;
}

}  // namespace Kalvern::Client
