// The world database: the world (the registry of WOPRs and its indexes, see
// world.hpp) and the game's rules for registering, arming, enemy lookup and
// launch, within the world's memory budget, told to the journal and the
// metrics. One lock guards it all; every operation holds it for its whole
// run, also when it fails. Thread safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/annotated_mutex.hpp"
#include "core/kalvern.hpp"
#include "database/database_metrics.hpp"
#include "database/journal_sink.hpp"
#include "database/launch/launch.hpp"
#include "database/launch/missile_index.hpp"
#include "database/wopr_manager.hpp"
#include "database/world.hpp"
#include "database/world_budget.hpp"

namespace Kalvern::Database {

class Sgbd_Type {
 public:
  explicit Sgbd_Type(std::uint64_t budget = Default_World_Budget) : budget_(budget) {}

  // Registers a copy of `Wopr` under `User_Name`, added from the address
  // `Payer` (World_Budget says how shares are counted). False, registering
  // nothing, when the WOPR and its missiles fit neither the pool and the
  // address's share nor the newcomers' reserve.
  bool Add_Wopr(const Name_Text& User_Name, const Wopr_Type& Wopr, const Share_Key& Payer = {})
      EXCLUDES(lock_);
  // The first WOPR of `User_Name` in registry order, as a copy; `Found` and
  // `Wopr` are left as passed when there is none. Prints one line per WOPR
  // checked on the way, at most Checked_Lines, then how many more were
  // checked. Never throws.
  void Get_Wopr(const Name_Text& User_Name, Wopr_Type& Wopr, bool& Found) EXCLUDES(lock_);
  static constexpr std::size_t Checked_Lines = 100;
  // Arms the user's WOPR when its charge allows. False when the user has no
  // WOPR, or when the missile it would arm passes the budget (nothing changes).
  bool Add_Missile(const Name_Text& User_Name, const Missile_Type& Missile,
                   const Share_Key& Payer = {}) EXCLUDES(lock_);
  // The missiles of every other user's WOPRs.
  void Get_Enemy(const Name_Text& User_Name, Weapon_Manager& Enemies) EXCLUDES(lock_);
  // What one launch did, for the operator's log.
  struct Launch_Report {
    bool Launched = false;  // the user had a WOPR
    std::size_t Fired = 0;
    std::size_t Cities_Lost = 0;  // from the launcher's own list
    std::int64_t Woprs_Destroyed = 0;
    std::int64_t Missiles_Destroyed = 0;
    std::int64_t Captured = 0;
    std::chrono::nanoseconds Lock_Time{0};  // the launch itself, under the lock
  };
  // Fires every armed missile of the user's WOPR.
  Launch_Report Launch_All(const Name_Text& User_Name) EXCLUDES(lock_);

  // Bytes `User_Name` may still add before Add_Wopr or Add_Missile refuses
  // (a snapshot: other sessions may spend it meanwhile).
  std::uint64_t Room(const Name_Text& User_Name, const Share_Key& Payer = {}) EXCLUDES(lock_);
  // What the registry holds, as the budget counts it.
  World_Usage Usage() EXCLUDES(lock_);
  void Set_World_Budget(std::uint64_t bytes) EXCLUDES(lock_);
  // Each address's share and the newcomers' reserve, in bytes; nothing: the
  // default part of the budget.
  void Set_Shares(std::optional<std::uint64_t> address_share,
                  std::optional<std::uint64_t> newcomer_reserve) EXCLUDES(lock_);
  // What the accounts counting against the address that `User_Name` adds
  // from hold.
  World_Usage Usage_From(const Name_Text& User_Name, const Share_Key& Payer = {}) EXCLUDES(lock_);
  // What the account holds out of the newcomers' reserve.
  World_Usage Reserved_By(const Name_Text& User_Name) EXCLUDES(lock_);
  // While lifted (requests already answered, replayed at start-up), the
  // budget refuses nothing but still counts each addition where it went.
  void Lift_Budget(bool lifted) EXCLUDES(lock_);
  // Counts the whole registry again.
  void Recount() EXCLUDES(lock_);

  // A copy of the whole registry, in registry order (for checks, tools and
  // the saved world). The lock is held for the copy alone; a WOPR's cities
  // share their records, so the copy is cheap. `generation`, when given,
  // receives the Generation() of the copy, `shares` the budget's shares.
  Wopr_Manager Snapshot(std::uint64_t* generation = nullptr, Share_Table* shares = nullptr)
      EXCLUDES(lock_);
  // Replaces the whole registry (a world read back from its file, before
  // any session runs) and counts it against the budget, each account
  // against the address and with the reserve claim `Shares` give it.
  void Restore(Wopr_Manager Woprs, const Share_Table& Shares = {}) EXCLUDES(lock_);
  // Goes up with every operation that changes the registry (a launch that
  // fails part-way too); a refused request leaves it, so a flood of refusals
  // makes the saver write nothing. Takes no lock: a saver asks it whether anything changed
  // since its last copy.
  std::uint64_t Generation() const { return generation_.load(); }
  // The journal told of every change from now on (none: nobody is told).
  // The sink must outlive its use here.
  void Set_Journal(Journal_Sink* journal) EXCLUDES(lock_);
  // Runs `with` under the lock on the registry (every list up to date), the
  // budget's shares and its Generation(): the consistent moment a save starts
  // from. `with` must not call the database.
  void Hold(
      const std::function<void(const Wopr_Manager&, const World_Budget&, std::uint64_t)>& with)
      EXCLUDES(lock_);
  // Which launch Launch_All runs; Fast unless set otherwise.
  void Set_Launch_Method(Launch_Method method) EXCLUDES(lock_);

  // Lock times and world gauges, read without the lock.
  const Database_Metrics& Metrics() const { return metrics_; }
  // What the launch index holds (for tests and tools).
  Missile_Index::Counts Index_Counts() EXCLUDES(lock_);

 private:
  void Recount_Locked() REQUIRES(lock_);
  // The world's Prepare, without the lock: it reads only what never changes
  // after the world is made (World::Prepare).
  Missile_Index::Batch Prepare(const Weapon_Manager& missiles) const NO_THREAD_SAFETY_ANALYSIS {
    return world_.Prepare(missiles);
  }
  // Sets the world gauges from the whole registry (two sizes per WOPR), for
  // what changes too much to follow one by one. Call under the lock.
  void Publish_World() REQUIRES(lock_);
  // WOPRs holding this many missiles are checked against the account's room
  // before they are copied.
  static constexpr std::size_t Prepared_From = 4096;

  Mutex lock_;
  Database_Metrics metrics_;
  World world_ GUARDED_BY(lock_);
  World_Budget budget_ GUARDED_BY(lock_);
  std::atomic<std::uint64_t> generation_{0};
  // How many missiles the last Get_Enemy answered: the next one's storage.
  std::atomic<std::size_t> enemies_answered_{0};
  // Read without the lock too, by Add_Wopr making its record beforehand.
  std::atomic<Journal_Sink*> journal_{nullptr};
};

}  // namespace Kalvern::Database
