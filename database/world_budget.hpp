// The world's memory budget: what the registry holds, against a limit for
// the whole world, a share of it for each remote address, and a reserve kept
// for newcomers. Names cost nothing, so no limit is counted per name: each
// account's holdings count against one address, the one it first added
// from, for as long as it holds anything. A WOPR counts what it costs in
// memory (its city list shares the loaded table, so about Wopr_Bytes), and
// each missile of its two lists Missile_Bytes; captured missiles count
// against the captor. Not thread safe: the database lock guards it.
//
// The budget is the pool (the limit less the reserve) and the reserve. An
// addition is taken from the pool while the pool and the address's share
// have room for it; otherwise from the reserve, when the account may draw on
// it: one WOPR while it holds none, and missiles while what it took from the
// reserve stays within Newcomer_Missiles, an address taking no more of the
// reserve than its share's part of it. So however many names one address
// brings, a newcomer from another can create a WOPR and arm missiles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/kalvern.hpp"

namespace Kalvern::Database {

// Memory of one registered WOPR holding every city, and of one missile: 64
// bytes in its list and 64 to 75 in the launch index when every missile
// stands at a position of its own (the octree's record and its leaves' spare
// room; fewer when they share positions), so slightly more than counted.
inline constexpr std::uint64_t Wopr_Bytes = 12'700;
inline constexpr std::uint64_t Missile_Bytes = 128;
inline constexpr std::uint64_t Default_World_Budget = std::uint64_t{1} << 30;
// Defaults: an address's share is a sixteenth of the budget, the newcomers'
// reserve an eighth.
inline constexpr std::uint64_t Default_Address_Part = 16;
inline constexpr std::uint64_t Default_Reserve_Part = 8;
// Missiles an account may hold out of the reserve.
inline constexpr std::uint64_t Newcomer_Missiles = 1000;

// The address whose share an account's holdings count against, as the
// server names it. Empty: the caller knows of none (a caller inside the
// process), and the account stands for an address of its own.
using Share_Key = std::string;
// Keys longer than this are not addresses (the journal and the saved world
// keep a key in at most this many bytes).
inline constexpr std::size_t Max_Share_Key = 64;

// WOPRs and missiles (both lists of every WOPR).
struct World_Usage {
  std::uint64_t Woprs = 0;
  std::uint64_t Missiles = 0;

  std::uint64_t Bytes() const { return Woprs * Wopr_Bytes + Missiles * Missile_Bytes; }
  friend bool operator==(const World_Usage&, const World_Usage&) = default;
};

// What one WOPR counts.
World_Usage Usage_Of(const Wopr_Type& wopr);

// What the budget keeps of one account beyond what the registry shows: the
// address it counts against and what it took from the reserve. The saved
// world carries these, so that shares survive a restart.
struct Account_Share {
  Name_Text Name = Blanks<32>();
  Share_Key Key;
  World_Usage Reserved;
  friend bool operator==(const Account_Share&, const Account_Share&) = default;
};
using Share_Table = std::vector<Account_Share>;

class World_Budget {
 public:
  explicit World_Budget(std::uint64_t limit = Default_World_Budget) : limit_(limit) {}

  std::uint64_t Limit() const { return limit_; }
  void Set_Limit(std::uint64_t limit) { limit_ = limit; }
  // Nothing: the default part of the limit.
  void Set_Address_Share(std::optional<std::uint64_t> bytes) { share_ = bytes; }
  void Set_Newcomer_Reserve(std::optional<std::uint64_t> bytes) { reserve_ = bytes; }
  std::uint64_t Address_Share() const { return share_.value_or(limit_ / Default_Address_Part); }
  // At most the limit.
  std::uint64_t Newcomer_Reserve() const;
  // What one address may take of the reserve: the share's part of it.
  std::uint64_t Reserve_Per_Address() const;
  // While lifted (requests already answered, replayed at start-up) nothing
  // is refused; each addition is still counted where it was counted then.
  void Lift(bool lifted) { lifted_ = lifted; }

  const World_Usage& Used() const { return used_; }
  // What an account holds, and what the accounts of the address it counts
  // against (or would, adding from `key`) hold.
  World_Usage Used_By(const Name_Text& name) const;
  World_Usage Used_From(const Name_Text& name, const Share_Key& key) const;
  // What the account holds out of the reserve.
  World_Usage Reserved_By(const Name_Text& name) const;
  // Bytes `name`, adding from `key`, may still add in one WOPR_CREATE: the
  // room of the pool and the share, or of the reserve when the account may
  // draw on it, whichever is more (0 when none is left).
  std::uint64_t Room(const Name_Text& name, const Share_Key& key) const;
  bool Fits(const Name_Text& name, const Share_Key& key, const World_Usage& added) const {
    return lifted_ || Charge_Of(name, key, added) != Charge::None;
  }

  // Counts `added` for `name`, from the pool or the reserve as Fits found
  // (from the pool when neither has room: a caller that did not ask).
  void Add(const Name_Text& name, const Share_Key& key, const World_Usage& added);
  // One of `name`'s WOPRs held `before` and holds `after` (a launch): what
  // it lost comes off its pool part first.
  void Replace(const Name_Text& name, const World_Usage& before, const World_Usage& after);
  // Takes away what `name` no longer holds (never below zero).
  void Remove(const Name_Text& name, const World_Usage& removed);
  // Counting the whole registry again: Start_Count sets every count to zero
  // and keeps the accounts, their addresses and their reserve claims; Count
  // adds what a WOPR holds; End_Count drops the accounts left at zero and
  // keeps no claim on the reserve beyond what each still holds. Most
  // accounts outlive a recount, so it allocates next to nothing.
  void Start_Count();
  void Count(const Name_Text& name, const World_Usage& held);
  void End_Count();

  // Every account holding something, in no order (a save builds it under
  // the lock, so it is not sorted). The accounts named by
  // Restore_Shares take their keys and claims back; call it before a whole
  // count, which drops what no WOPR holds.
  Share_Table Shares() const;
  void Restore_Shares(const Share_Table& shares);

 private:
  enum class Charge { None, Pool, Reserve };
  struct Account {
    Share_Key Key;  // the address it counts against; empty until it adds
    World_Usage Held;
    World_Usage Reserved;  // the part of Held taken from the reserve
  };
  struct Address {
    World_Usage Pooled;
    World_Usage Reserved;
  };
  struct Name_Hash {
    std::size_t operator()(const Name_Text& name) const;
  };

  Charge Charge_Of(const Name_Text& name, const Share_Key& key, const World_Usage& added) const;
  // The address an account counts against when it adds from `key`.
  Share_Key Payer(const Name_Text& name, const Share_Key& key) const;
  std::uint64_t Pool_Room(const Share_Key& payer) const;
  std::uint64_t Reserve_Room(const Share_Key& payer) const;
  // Takes the account's counts out of its address and the totals, and puts
  // them back (after a change).
  void Detach(const Account& account);
  void Attach(const Account& account);
  void Set_Held(const Name_Text& name, const World_Usage& held);

  std::uint64_t limit_;
  std::optional<std::uint64_t> share_;
  std::optional<std::uint64_t> reserve_;
  bool lifted_ = false;
  World_Usage used_;
  World_Usage pooled_;
  World_Usage reserved_;
  // Only accounts that hold something, and addresses whose accounts do,
  // have an entry.
  std::unordered_map<Name_Text, Account, Name_Hash> accounts_;
  std::unordered_map<Share_Key, Address> addresses_;
};

}  // namespace Kalvern::Database
