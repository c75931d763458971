/*
 * Restores the world at start-up: a saved file, when there is one, goes into the database, then
 * the journals numbered from the save's number on are replayed in order, and the journal to append
 * to is started. Journal_Numbers finds those journals beside the world file, and Budget_Lifted
 * lifts the budget for the replay only. When the replay changed anything, cut a record short,
 * dropped journals, or found more than one journal, a new save folds the result into the world
 * file and the older journals are forgotten; otherwise appending resumes at the saved number.
 */
#include "server/saving/world_recovery.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <vector>

#include "core/errors.hpp"
#include "core/line_output.hpp"
#include "database/world_budget.hpp"
#include "server/event_log.hpp"
#include "server/saving/kept_file.hpp"

namespace Kalvern::Tolmane {
namespace {

// The numbers of the journals beside the world, in order.
std::vector<std::uint64_t> Journal_Numbers(const std::string& world_path) {
  const std::filesystem::path world(world_path);
  const std::string prefix = world.filename().string() + ".journal.";
  std::vector<std::uint64_t> numbers;
  for (const auto& entry : std::filesystem::directory_iterator(
           world.parent_path().empty() ? std::filesystem::path(".") : world.parent_path())) {
    const std::string name = entry.path().filename().string();
    // Only names that begin with the prefix count: for a world "w.dat", "w.dat.journal.7" yields
    // 7.
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    // At most 18 digits stays below 2^64, so std::stoull cannot overflow; any other name beside
    // the world is skipped, not refused.
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    numbers.push_back(std::stoull(digits));
  }
  // Sorted so that lower_bound can split off the older journals and the run check can expect
  // consecutive numbers.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// The budget lifted while requests already answered are replayed: they
// were answered within it, and count where they counted then.
class Budget_Lifted {
 public:
  // Lifted in the constructor and put back in the destructor, so a replay that throws still leaves
  // the budget in force.
  explicit Budget_Lifted(Database::Sgbd_Type& sgbd) : sgbd_(sgbd) { sgbd_.Lift_Budget(true); }
  ~Budget_Lifted() { sgbd_.Lift_Budget(false); }
  Budget_Lifted(const Budget_Lifted&) = delete;
  Budget_Lifted& operator=(const Budget_Lifted&) = delete;

 private:
  Database::Sgbd_Type& sgbd_;
};

}  // namespace

Recovered_World Recover_World(const World_File& file, Database::Sgbd_Type& sgbd, Journal& journal) {
  Recovered_World recovered;
  std::uint64_t world_number = 0;
  if (std::optional<Saved_World> saved = file.Load()) {
    recovered.From_File = true;
    recovered.Woprs = saved->Woprs.size();
    world_number = saved->Save_Number;
    sgbd.Restore(std::move(saved->Woprs), saved->Shares);
  }
  const std::vector<std::uint64_t> numbers = Journal_Numbers(file.Path());
  // Those before the saved world's number are in it already.
  const auto first = std::lower_bound(numbers.begin(), numbers.end(), world_number);
  // Journals below the saved number stay on disk until a Forget_Before removes them.
  const bool stale = first != numbers.begin();
  const std::vector<std::uint64_t> following(first, numbers.end());
  // The journals that follow must run on from the save's number. With a save numbered 5 they must
  // read 5, 6, 7, ...; a gap, or a first journal past 5, throws before any journal is replayed.
  for (std::size_t i = 0; i < following.size(); ++i) {
    if (following[i] != world_number + i) {
      throw File_Error(Journal_Path(file.Path(), following[i]) +
                       ": follows neither the saved world (number " + std::to_string(world_number) +
                       ") nor a journal");
    }
  }
  bool torn = false;
  bool dropped = false;
  std::optional<std::string> torn_file;
  {
    const Budget_Lifted lifted(sgbd);
    const auto start = std::chrono::steady_clock::now();
    for (const std::uint64_t number : following) {
      const std::string path = Journal_Path(file.Path(), number);
      const Descriptor fd = Open_Existing(path);
      if (!fd.Open()) throw File_Error(path + ": vanished during the start-up");
      Replay_Outcome outcome;
      try {
        Descriptor_Source source(fd.Get(), path);
        outcome = Replay_Journal(source, File_Size(fd.Get(), path), number, world_number,
                                 file.Table(), sgbd);
      } catch (const File_Error& fault) {
        // The replay's fault gets the journal's path in front, so the message reads "PATH: fault".
        throw File_Error(path + ": " + fault.what());
      }
      if (outcome.Needs_Its_World) {
        Put_Note_Line("tolmane: " + path +
                      " follows a save that never completed: its requests and those of the "
                      "journals after it are dropped");
        Event(Event_Level::Warning, "journal_dropped")
            .Add("path", path)
            .Add("reason", "follows a save that never completed")
            .Emit();
        dropped = true;
        // The journals after this one are never opened; the save below then numbers past all of
        // them.
        break;
      }
      // Only the last records written can have been cut short.
      if (torn_file && outcome.Records != 0) {
        throw File_Error(*torn_file + ": a record cut short before the end of the journals");
      }
      recovered.Records += outcome.Records;
      if (outcome.Torn) {
        Put_Note_Line("tolmane: " + path +
                      ": its last record was cut short by a stop and is dropped");
        Event(Event_Level::Warning, "journal_torn")
            .Add("path", path)
            .Add("records", outcome.Records)
            .Emit();
        torn = true;
        // Remembered so that a later journal that still yields records is refused at the check
        // above.
        torn_file = path;
      }
    }
    recovered.Replay_Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // A new save is needed when the registry changed, when a torn or dropped journal must not be
  // replayed again, or when several journals can be folded into one.
  if (recovered.Records != 0 || torn || dropped || following.size() > 1) {
    // Folded into a new saved world, after which every journal before it goes.
    const std::uint64_t next =
        numbers.empty() ? world_number : std::max(world_number, numbers.back() + 1);
    const auto start = std::chrono::steady_clock::now();
    // Started before the save, at the number the save will carry, as the world saver also does.
    journal.Start(next);
    // No session runs yet: written from the registry itself, without a copy.
    std::size_t woprs = 0;
    std::size_t bytes = 0;
    sgbd.Hold([&](const Database::Wopr_Manager& registry, const Database::World_Budget& budget,
                  std::uint64_t) {
      woprs = registry.size();
      bytes = file.Save(registry, next, budget.Shares());
    });
    // Reached only after Save returns, so a failed save leaves every journal in place for the next
    // start.
    journal.Forget_Before(next);
    Event(Event_Level::Info, "save")
        .Add("path", file.Path())
        .Add("reason", "recovery")
        .Add("woprs", std::uint64_t{woprs})
        .Add("bytes", std::uint64_t{bytes})
        .Add("took", std::chrono::steady_clock::now() - start)
        .Emit();
  } else {
    // Nothing to fold: appending carries on under the saved world's number.
    journal.Start(world_number);
    if (stale) journal.Forget_Before(world_number);
  }
  return recovered;
}

}  // namespace Kalvern::Tolmane
