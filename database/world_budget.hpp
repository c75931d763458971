// The world's memory budget: what the registry holds, counted per owner
// name, against a limit for the whole world and an eighth of it for any one
// account. A WOPR counts what it costs in memory (its city list shares the
// loaded table, so about Wopr_Bytes), and each missile of its two lists
// Missile_Bytes. Not thread safe: the database lock guards it.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "kalvern.hpp"

namespace Kalvern::Database {

// Memory of one registered WOPR holding every city, and of one missile: 64
// bytes in its list and 64 to 75 in the launch index when every missile
// stands at a position of its own (the octree's record and its leaves' spare
// room; fewer when they share positions), so slightly more than counted.
inline constexpr std::uint64_t Wopr_Bytes = 12'700;
inline constexpr std::uint64_t Missile_Bytes = 128;
inline constexpr std::uint64_t Default_World_Budget = std::uint64_t{1} << 30;
// No account may hold more than this share of the budget (1 / Account_Share).
inline constexpr std::uint64_t Account_Share = 8;

// WOPRs and missiles (both lists of every WOPR).
struct World_Usage {
  std::uint64_t Woprs = 0;
  std::uint64_t Missiles = 0;

  std::uint64_t Bytes() const { return Woprs * Wopr_Bytes + Missiles * Missile_Bytes; }
};

// What one WOPR counts.
World_Usage Usage_Of(const Wopr_Type& wopr);

class World_Budget {
 public:
  explicit World_Budget(std::uint64_t limit = Default_World_Budget) : limit_(limit) {}

  std::uint64_t Limit() const { return limit_; }
  void Set_Limit(std::uint64_t limit) { limit_ = limit; }
  std::uint64_t Account_Limit() const { return limit_ / Account_Share; }

  const World_Usage& Used() const { return used_; }
  World_Usage Used_By(const Name_Text& name) const;
  // Bytes `name` may still add: the smaller of what the world and the
  // account have left (0 when either is spent or already over).
  std::uint64_t Room(const Name_Text& name) const;
  bool Fits(const Name_Text& name, const World_Usage& added) const {
    return added.Bytes() <= Room(name);
  }

  void Add(const Name_Text& name, const World_Usage& added);
  // Takes away what `name` no longer holds (never below zero).
  void Remove(const Name_Text& name, const World_Usage& removed);
  // Counting the whole registry again: Start_Count sets every count to zero
  // and keeps the accounts, Add counts, End_Count drops the accounts left at
  // zero. Most accounts outlive a recount, so it allocates next to nothing.
  void Start_Count();
  void End_Count();

 private:
  struct Name_Hash {
    std::size_t operator()(const Name_Text& name) const;
  };

  std::uint64_t limit_;
  World_Usage used_;
  // Only accounts that hold something have an entry.
  std::unordered_map<Name_Text, World_Usage, Name_Hash> accounts_;
};

}  // namespace Kalvern::Database
