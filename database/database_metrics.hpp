// What the world database tells an operator: how long each operation held
// the lock, and the size of the world. The database updates them at the end
// of each operation from what the operation changed, so reading them never
// takes the lock nor scans the world. Thread safe.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "core/metric_instruments.hpp"

namespace Kalvern::Database {

// The operations that take the database lock.
enum class Database_Operation : std::size_t {
  Add_Wopr,
  Get_Wopr,
  Add_Missile,
  Get_Enemy,
  Launch_All,
  Room,
  Recount,
  Snapshot,
  Restore,
};

// Each operation's name as an operator reads it ("add_wopr", ...), in the
// order of Database_Operation.
inline constexpr std::array<std::string_view, 9> Operation_Names = {
    "add_wopr", "get_wopr", "add_missile", "get_enemy", "launch_all",
    "room",     "recount",  "snapshot",    "restore"};

// Why the database refused a request.
enum class Refusal : std::size_t {
  No_Wopr,  // the user has no WOPR to act with
  Budget,   // the world or the account would pass its budget
};
inline constexpr std::array<std::string_view, 2> Refusal_Names = {"no_wopr", "budget"};

struct Database_Metrics {
  // Time from taking the lock to releasing it, per operation.
  std::array<Duration_Histogram, Operation_Names.size()> Lock_Held;
  Duration_Histogram& Held(Database_Operation operation) {
    return Lock_Held[static_cast<std::size_t>(operation)];
  }

  // The world now: WOPRs in the registry, missiles armed on them, cities
  // standing in their lists (a city counts once per WOPR holding it).
  Gauge Woprs;
  Gauge Armed_Missiles;
  Gauge Cities;
  // Launches of a registered WOPR, and the missiles they fired.
  Counter Launches;
  Counter Missiles_Launched;

  std::array<Counter, Refusal_Names.size()> Refused;
  void Refuse(Refusal reason) { Refused[static_cast<std::size_t>(reason)].Add(); }
};

}  // namespace Kalvern::Database
