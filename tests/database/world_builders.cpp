/*
 * Test helpers that build small worlds and compare them exactly. Make_Table builds one shared city
 * block, Cities picks entries out of it by address, and Wopr assembles a WOPR around such a list
 * and a set of missiles. Difference then checks two WOPRs, or two registries, field by field and
 * reports what differs. Floats are compared by their bytes and city lists by the addresses they
 * point at, so a copy with equal values still counts as different.
 */
#include "tests/database/world_builders.hpp"

#include <cstring>
#include <sstream>

namespace Kalvern::Database::Testing {

Gps_Coordonates_Type Out_Of_Range() {
  // Built through To_Gps at a valid point first, so only the latitude degrees are pushed past 90,
  // where no latitude can reach.
  Gps_Coordonates_Type position = To_Gps(10.0F, 10.0F);
  position.Lat.Degrees = 95.0F;
  return position;
}

Table Make_Table(const std::vector<Gps_Coordonates_Type>& positions) {
  auto block = std::make_shared<Nation_Manager::Block>();
  for (std::size_t i = 0; i < positions.size(); ++i) {
    Nation_Type nation;
    // Names run "City 1", "City 2", and so on, and populations run 1, 2, 3, so the population
    // alone tells cities apart in Populations.
    nation.Name = To_Text<200>("City " + std::to_string(i + 1));
    nation.Position = positions[i];
    nation.Population = static_cast<std::int64_t>(i + 1);
    block->push_back(nation);
  }
  return block;
}

Nation_Manager Cities(const Table& table, const std::vector<std::size_t>& indices) {
  const Nation_Manager all = Nation_Manager::Share(table);
  Nation_Manager list;
  for (const std::size_t index : indices) {
    // Each pass copies the whole shared list and then keeps only the one entry whose address is
    // that table slot. Matching by identity, not by value, keeps cities with equal fields apart; a
    // repeated index appends the same city twice, and no indices gives an empty list.
    Nation_Manager one = all;
    one.Keep_If([&](const Nation_Type& nation) { return &nation == &(*table)[index]; });
    list.Append(one);
  }
  return list;
}

Missile_Type Missile(double charge, const Gps_Coordonates_Type& position,
                     const Gps_Coordonates_Type& target) {
  Missile_Type missile;
  missile.Charge = charge;
  missile.Position = position;
  missile.Target = target;
  return missile;
}

Wopr_Type Wopr(std::string_view name, const Gps_Coordonates_Type& position,
               const Nation_Manager& nations, const std::vector<Missile_Type>& missiles,
               double charge) {
  Wopr_Type wopr;
  wopr.Name = Testing::Name(name);
  wopr.Position = position;
  wopr.Charge = charge;
  wopr.Nations = nations;
  // Missiles are appended in the given order, which Same_Missiles later compares by index.
  for (const Missile_Type& missile : missiles) wopr.Missiles.Append(missile);
  return wopr;
}

std::vector<std::int64_t> Populations(const Nation_Manager& nations) {
  std::vector<std::int64_t> result;
  nations.For_Each([&](const Nation_Type& nation) { result.push_back(nation.Population); });
  return result;
}

std::vector<std::string> Owners(const Wopr_Manager& woprs) {
  std::vector<std::string> result;
  for (std::size_t i = 0; i < woprs.size(); ++i) result.emplace_back(Trimmed(woprs[i].Name));
  return result;
}

namespace {

template <class T>
bool Same_Bits(const T& left, const T& right) {
  // Compares object bytes, not values, so 0.0 and -0.0 differ and a NaN matches only a NaN with
  // the same bits; this is stricter than ==.
  return std::memcmp(&left, &right, sizeof(T)) == 0;
}

bool Same_Position(const Gps_Coordonates_Type& left, const Gps_Coordonates_Type& right) {
  return Same_Bits(left.Long.Degrees, right.Long.Degrees) &&
         Same_Bits(left.Long.Minutes, right.Long.Minutes) &&
         Same_Bits(left.Long.Seconds, right.Long.Seconds) &&
         Same_Bits(left.Lat.Degrees, right.Lat.Degrees) &&
         Same_Bits(left.Lat.Minutes, right.Lat.Minutes) &&
         Same_Bits(left.Lat.Seconds, right.Lat.Seconds);
}

bool Same_Missiles(const Weapon_Manager& left, const Weapon_Manager& right) {
  // Lists of different lengths differ at once; otherwise missiles are matched pairwise by position
  // in the list.
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const Missile_Type& a = left[i];
    const Missile_Type& b = right[i];
    if (a.Active != b.Active || !Same_Bits(a.Charge, b.Charge) ||
        !Same_Position(a.Position, b.Position) || !Same_Position(a.Target, b.Target)) {
      return false;
    }
  }
  return true;
}

std::vector<const Nation_Type*> Identities(const Nation_Manager& nations) {
  std::vector<const Nation_Type*> result;
  // Addresses, not values: two lists compare equal only if they reference the same table entries
  // in the same order.
  nations.For_Each([&](const Nation_Type& nation) { result.push_back(&nation); });
  return result;
}

}  // namespace

std::string Difference(const Wopr_Type& left, const Wopr_Type& right) {
  std::string out;
  auto check = [&](bool same, const char* what) {
    // Each differing field adds its label and a space, so a WOPR differing only in charge yields
    // "Charge " and an equal one yields "".
    if (!same) out += std::string(what) + " ";
  };
  check(left.Name == right.Name, "Name");
  check(Same_Position(left.Position, right.Position), "Position");
  check(Same_Bits(left.Charge, right.Charge), "Charge");
  check(left.First_Stamp == right.First_Stamp && left.Second_Stamp == right.Second_Stamp, "Stamps");
  check(left.Destroyed_Woprs == right.Destroyed_Woprs, "Destroyed_Woprs");
  check(left.Captured_Missiles == right.Captured_Missiles, "Captured_Missiles");
  check(left.Destroyed_Missiles == right.Destroyed_Missiles, "Destroyed_Missiles");
  check(left.Side == right.Side && left.Level == right.Level && left.Active == right.Active,
        "Side/Level/Active");
  check(Identities(left.Nations) == Identities(right.Nations), "Nations");
  check(Same_Missiles(left.Missiles, right.Missiles), "Missiles");
  check(Same_Missiles(left.Extra_Missiles, right.Extra_Missiles), "Extra_Missiles");
  return out;
}

std::string Difference(const Wopr_Manager& left, const Wopr_Manager& right) {
  if (left.size() != right.size()) {
    // A size mismatch is reported alone, since index-wise comparison needs equal lengths.
    return "registry sizes " + std::to_string(left.size()) + " and " + std::to_string(right.size());
  }
  for (std::size_t i = 0; i < left.size(); ++i) {
    const std::string difference = Difference(left[i], right[i]);
    // Only the first differing WOPR is reported, for example "WOPR 2: Charge ".
    if (!difference.empty()) return "WOPR " + std::to_string(i) + ": " + difference;
  }
  return {};
}

std::vector<std::string> Blast_Failure_Lines(const Gps_Coordonates_Type& center,
                                             const Gps_Coordonates_Type& point, float radius) {
  // The capture is set up before Is_In runs so that whatever it prints on failure is caught.
  Line_Capture capture;
  try {
    Is_In(center, point, radius);
  } catch (const Kalvern_Error&) {
    // Lines are returned only when Is_In throws Kalvern_Error; a call that succeeds yields an
    // empty vector, and other exceptions propagate.
    return capture.Lines();
  }
  return {};
}

}  // namespace Kalvern::Database::Testing
