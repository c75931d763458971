#include "database/sgbd.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/line_output.hpp"
#include "database/armory.hpp"

namespace Kalvern::Database {
namespace {

// The database lock held for one operation, timed from taking it to releasing
// it. The time is recorded after the release, so recording adds nothing to
// the hold.
class SCOPED_CAPABILITY Timed_Lock {
 public:
  Timed_Lock(Mutex& lock, Duration_Histogram& held) ACQUIRE(lock) : lock_(lock), held_(held) {
    lock_.Lock();
    taken_ = std::chrono::steady_clock::now();
  }
  ~Timed_Lock() RELEASE() {
    const auto held = std::chrono::steady_clock::now() - taken_;
    lock_.Unlock();
    held_.Observe(held);
  }
  Timed_Lock(const Timed_Lock&) = delete;
  Timed_Lock& operator=(const Timed_Lock&) = delete;

 private:
  Mutex& lock_;
  Duration_Histogram& held_;
  std::chrono::steady_clock::time_point taken_;
};

// Counts the whole world into `budget` (a function of its own: the lock is
// held by the caller, which the visitor below cannot show).
void Count_Into(World_Budget& budget, const World& world) {
  budget.Start_Count();
  world.For_Each_Usage(
      [&](const Name_Text& name, const World_Usage& usage) { budget.Count(name, usage); });
  budget.End_Count();
}

std::int64_t Signed(std::size_t count) {
  return static_cast<std::int64_t>(count);
}

}  // namespace

// The copy, and the preparation of its missiles for the launch index (a long
// list: its own tree, see missile_index.hpp), need nothing of the world:
// they are made before the lock is taken, so that a WOPR of a million
// missiles holds the lock only to hand its tree's pages in. One past the
// account's room is refused before that work.
bool Sgbd_Type::Add_Wopr(const Name_Text& User_Name, const Wopr_Type& Wopr,
                         const Share_Key& Payer) {
  const World_Usage cost = Usage_Of(Wopr);
  if (Wopr.Missiles.size() >= Prepared_From && cost.Bytes() > Room(User_Name, Payer)) {
    const Timed_Lock guard(lock_, metrics_.Held(Database_Operation::Add_Wopr));
    metrics_.Refuse(Refusal::Budget);
    return false;
  }
  Wopr_Type copy = Wopr;
  copy.Name = User_Name;
  Missile_Index::Batch batch = Prepare(copy.Missiles);
  Journal_Sink* const journal = journal_.load();
  std::optional<Journal_Sink::Record> record;
  if (journal != nullptr) {
    try {
      record = journal->Wopr_Record(User_Name, copy, Payer);
    } catch (...) {
      // Wopr_Added tries again under the lock, and reports the failure.
    }
  }
  const Timed_Lock guard(lock_, metrics_.Held(Database_Operation::Add_Wopr));
  if (!budget_.Fits(User_Name, Payer, cost)) {
    metrics_.Refuse(Refusal::Budget);
    return false;
  }
  budget_.Add(User_Name, Payer, cost);
  try {
    world_.Add(std::move(copy), &batch);
  } catch (...) {
    budget_.Remove(User_Name, cost);
    throw;
  }
  ++generation_;
  if (Journal_Sink* const now = journal_.load(); now != nullptr) {
    if (record && now == journal) {
      now->Append_Record(std::move(*record));
    } else {
      now->Wopr_Added(User_Name, world_.At(world_.size() - 1), Payer);
    }
  }
  metrics_.Woprs.Add(1);
  metrics_.Armed_Missiles.Add(Signed(Wopr.Missiles.size()));
  metrics_.Cities.Add(Signed(Wopr.Nations.size()));
  return true;
}

// The map by name finds the WOPR; the lines still name every WOPR a scan
// from the first would have checked, up to Checked_Lines of them.
void Sgbd_Type::Get_Wopr(const Name_Text& User_Name, Wopr_Type& Wopr, bool& Found) {
  const Timed_Lock guard(lock_, metrics_.Held(Database_Operation::Get_Wopr));
  try {
    Line_Batch lines;
    lines.Put("Getting wopr for " + Printable(View(User_Name)));
    const auto found = world_.Find(User_Name);
    const std::size_t checked = found ? *found + 1 : world_.size();
    const std::size_t printed = std::min(checked, Checked_Lines);
    // Built in the batch, without a string per line: the lock is held.
    constexpr std::string_view Check_Label = "Check wopr for ";
    for (std::size_t i = 0; i < printed; ++i) {
      const std::string_view name = View(world_.Name_At(i));
      lines.Put_Written(Check_Label.size() + name.size() + 1, [&](char* out) {
        std::memcpy(out, Check_Label.data(), Check_Label.size());
        out = Write_Printable(out + Check_Label.size(), name);
        *out++ = '\n';
        return out;
      });
    }
    if (checked > printed) {
      // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) on a
      // literal prepended to a temporary string.
      std::string more = "(";
      more += std::to_string(checked - printed);
      more += " more WOPRs checked)";
      lines.Put(more);
    }
    lines.Flush();
    if (found) {
      Wopr_Type copy = world_.At(*found);
      Wopr = std::move(copy);
      Found = true;
      return;
    }
    metrics_.Refuse(Refusal::No_Wopr);
  } catch (...) {
    try {
      Put_Line(std::string(29, ' ') + "exception in Get_Wopr in database.");
    } catch (...) {
      // Nothing is left to report with; the caller still sees no failure.
    }
  }
}

bool Sgbd_Type::Add_Missile(const Name_Text& User_Name, const Missile_Type& Missile,
                            const Share_Key& Payer) {
  const Timed_Lock guard(lock_, metrics_.Held(Database_Operation::Add_Missile));
  const World_Usage one{0, 1};
  const World::Arming arming = world_.Arm(User_Name, Missile, budget_.Fits(User_Name, Payer, one));
  switch (arming.outcome) {
    case Arm_Outcome::Armed:
      ++generation_;
      if (Journal_Sink* const journal = journal_.load()) {
        journal->Missile_Added(User_Name, Missile, true, Payer);
      }
      budget_.Add(User_Name, Payer, one);
      metrics_.Armed_Missiles.Add(1);
      return true;
    case Arm_Outcome::Not_Paid:
      // The WOPR still moved to the end of the registry, unless it stood
      // there already: then nothing changed.
      if (arming.changed) {
        ++generation_;
        if (Journal_Sink* const journal = journal_.load()) {
          journal->Missile_Added(User_Name, Missile, false, Payer);
        }
      }
      return true;
    case Arm_Outcome::No_Wopr:
      metrics_.Refuse(Refusal::No_Wopr);
      break;
    case Arm_Outcome::No_Room:
      metrics_.Refuse(Refusal::Budget);
      break;
  }
  return false;
}

// The answer's storage is taken and written before the lock, as large as the
// last answer's, so that under the lock the picks are only copied into it
// (its page faults were a fifth of the gathering).
void Sgbd_Type::Get_Enemy(const Name_Text& User_Name, Weapon_Manager& Enemies) {
  Enemies.Clear_With_Room(enemies_answered_.load(std::memory_order_relaxed));
  {
    const Timed_Lock guard(lock_, metrics_.Held(Database_Operation::Get_Enemy));
    world_.Gather_Enemies(User_Name, Enemies);
  }
  enemies_answered_.store(Enemies.size(), std::memory_order_relaxed);
}

namespace {

// What the budget needs to know of a launcher, before and after its launch.
struct Launcher_Counts {
  std::size_t Registry = 0;
  World_Usage Held;
  std::int32_t Destroyed_Woprs = 0;
  std::int32_t Destroyed_Missiles = 0;

  Launcher_Counts(const World& world, const Wopr_Type& launcher)
      : Registry(world.size()),
        Held(Usage_Of(launcher)),
        Destroyed_Woprs(launcher.Destroyed_Woprs),
        Destroyed_Missiles(launcher.Destroyed_Missiles) {}
};

}  // namespace

// A launch that destroyed nothing changed only the launcher's missiles (fired,
// none captured): that is counted directly. One that destroyed WOPRs or
// missiles changed lists all over the registry: the registry is counted again,
// which reads two sizes per WOPR and costs little beside a launch that
// passes every WOPR. So does a failed launch.
Sgbd_Type::Launch_Report Sgbd_Type::Launch_All(const Name_Text& User_Name) {
  const Timed_Lock guard(lock_, metrics_.Held(Database_Operation::Launch_All));
  const auto started = std::chrono::steady_clock::now();
  Launch_Report report;
  const auto found = world_.Find(User_Name);
  if (!found) {
    world_.Launch(User_Name);
    report.Lock_Time = std::chrono::steady_clock::now() - started;
    return report;
  }
  const Wopr_Type& launching = world_.At(*found);
  report.Launched = true;
  report.Fired = launching.Missiles.size();
  const std::size_t cities = launching.Nations.size();
  const std::int32_t captured = launching.Captured_Missiles;
  // From here the registry changes, also when the launch fails part-way
  // (which a replay repeats: the launch follows from the world).
  ++generation_;
  if (Journal_Sink* const journal = journal_.load()) journal->Launched(User_Name);
  const Launcher_Counts before(world_, launching);
  metrics_.Launches.Add();
  metrics_.Missiles_Launched.Add(launching.Missiles.size());
  try {
    world_.Launch(User_Name);
  } catch (...) {
    Recount_Locked();
    throw;
  }
  // The launch puts its launcher back at the end of the registry.
  const Wopr_Type& launcher = world_.At(world_.size() - 1);
  const Launcher_Counts after(world_, launcher);
  report.Cities_Lost = cities - std::min(cities, launcher.Nations.size());
  report.Woprs_Destroyed = std::int64_t{after.Destroyed_Woprs} - before.Destroyed_Woprs;
  report.Missiles_Destroyed = std::int64_t{after.Destroyed_Missiles} - before.Destroyed_Missiles;
  report.Captured = std::int64_t{launcher.Captured_Missiles} - captured;
  if (launcher.Name == User_Name && after.Registry == before.Registry &&
      after.Destroyed_Woprs == before.Destroyed_Woprs &&
      after.Destroyed_Missiles == before.Destroyed_Missiles) {
    budget_.Replace(User_Name, before.Held, after.Held);
    // Blasts that destroyed nothing may still take cities from every list.
    Publish_World();
  } else {
    Recount_Locked();
  }
  report.Lock_Time = std::chrono::steady_clock::now() - started;
  return report;
}

std::uint64_t Sgbd_Type::Room(const Name_Text& User_Name, const Share_Key& Payer) {
  const Timed_Lock guard(lock_, metrics_.Held(Database_Operation::Room));
  return budget_.Room(User_Name, Payer);
}

World_Usage Sgbd_Type::Usage() {
  const Mutex_Lock guard(lock_);
  return budget_.Used();
}

void Sgbd_Type::Set_World_Budget(std::uint64_t bytes) {
  const Mutex_Lock guard(lock_);
  budget_.Set_Limit(bytes);
}

void Sgbd_Type::Set_Shares(std::optional<std::uint64_t> address_share,
                           std::optional<std::uint64_t> newcomer_reserve) {
  const Mutex_Lock guard(lock_);
  budget_.Set_Address_Share(address_share);
  budget_.Set_Newcomer_Reserve(newcomer_reserve);
}

World_Usage Sgbd_Type::Usage_From(const Name_Text& User_Name, const Share_Key& Payer) {
  const Mutex_Lock guard(lock_);
  return budget_.Used_From(User_Name, Payer);
}

World_Usage Sgbd_Type::Reserved_By(const Name_Text& User_Name) {
  const Mutex_Lock guard(lock_);
  return budget_.Reserved_By(User_Name);
}

void Sgbd_Type::Lift_Budget(bool lifted) {
  const Mutex_Lock guard(lock_);
  budget_.Lift(lifted);
}

void Sgbd_Type::Recount() {
  const Timed_Lock guard(lock_, metrics_.Held(Database_Operation::Recount));
  Recount_Locked();
}

void Sgbd_Type::Recount_Locked() {
  Count_Into(budget_, world_);
  Publish_World();
}

void Sgbd_Type::Publish_World() {
  const World::Totals totals = world_.Count();
  metrics_.Woprs.Set(Signed(totals.woprs));
  metrics_.Armed_Missiles.Set(Signed(totals.missiles));
  metrics_.Cities.Set(Signed(totals.cities));
}

Wopr_Manager Sgbd_Type::Snapshot(std::uint64_t* generation, Share_Table* shares) {
  const Timed_Lock guard(lock_, metrics_.Held(Database_Operation::Snapshot));
  if (generation != nullptr) *generation = generation_.load();
  if (shares != nullptr) *shares = budget_.Shares();
  return world_.Current();
}

void Sgbd_Type::Set_Journal(Journal_Sink* journal) {
  const Mutex_Lock guard(lock_);
  journal_ = journal;
}

void Sgbd_Type::Hold(
    const std::function<void(const Wopr_Manager&, const World_Budget&, std::uint64_t)>& with) {
  const Timed_Lock guard(lock_, metrics_.Held(Database_Operation::Snapshot));
  with(world_.Current(), budget_, generation_.load());
}

void Sgbd_Type::Restore(Wopr_Manager Woprs, const Share_Table& Shares) {
  const Timed_Lock guard(lock_, metrics_.Held(Database_Operation::Restore));
  ++generation_;
  world_.Restore(std::move(Woprs));
  budget_.Restore_Shares(Shares);
  Recount_Locked();
}

Missile_Index::Counts Sgbd_Type::Index_Counts() {
  const Mutex_Lock guard(lock_);
  return world_.Index_Counts();
}

void Sgbd_Type::Set_Launch_Method(Launch_Method method) {
  const Mutex_Lock guard(lock_);
  world_.Set_Launch_Method(method);
}

}  // namespace Kalvern::Database
