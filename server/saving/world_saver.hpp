// Keeps the saved world current: every interval, when the world has changed
// since the last save, one save; and one more when the server stops. A save
// starts the next journal and forks a child under the database lock (the
// lock is held for that alone); the child writes the world from the
// copy-on-write image while the server plays on (see Save_Child); a small
// world is copied under the lock instead. The saver then removes the
// journals the new saved world holds. The save at the stop
// writes in process, under the lock, as no session is left. A failure is one line when
// it starts and one when saves succeed again; while the journal fails, saves
// are tried every second, since a save makes the journal whole again. The
// events log gets a save event for every save, and save_failed and
// save_recovered where those lines go.
//
// Start, Finish and the destructor belong to the thread that owns the
// server; the figures and Failure are thread safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/metric_instruments.hpp"
#include "database/sgbd.hpp"
#include "server/saving/journal.hpp"
#include "server/saving/world_file.hpp"

namespace Kalvern::Tolmane {

struct Save_Metrics {
  Counter Failures;
  Duration_Histogram Duration;
};

class World_Saver {
 public:
  // A world of fewer armed missiles is copied under the lock instead: the
  // copy then holds the lock about as briefly as a fork (some 10 ms on a
  // loaded machine), and spares the server the copy-on-write faults that
  // follow a fork while the child lives.
  static constexpr std::uint64_t Fork_From_Missiles = 25'000;

  // The world as it stands now counts as saved (it was just restored from
  // the file and its journals, or it is empty). `journal` (none: no
  // journal) must have been started. `fork_from`: the armed missiles from
  // which a save forks.
  World_Saver(Database::Sgbd_Type& sgbd, std::shared_ptr<const World_File> file,
              std::chrono::milliseconds interval, Journal* journal, Save_Metrics& metrics,
              std::uint64_t fork_from = Fork_From_Missiles);
  // Stops the timer without saving.
  ~World_Saver();
  World_Saver(const World_Saver&) = delete;
  World_Saver& operator=(const World_Saver&) = delete;

  // Starts the timer.
  void Start();
  // Stops the timer and saves once more when the world changed since the
  // last save; prints one line saying what was saved, or, on failure, one
  // line on standard error. False when that save failed.
  bool Finish();

  // The last save that completed: when (seconds since 1970, 0 for none) and
  // how many bytes. Thread safe.
  std::int64_t Last_Save_Time() const { return last_time_.load(); }
  std::uint64_t Last_Save_Bytes() const { return last_bytes_.load(); }
  // Why the last save failed; nothing when it succeeded. Thread safe.
  std::optional<std::string> Failure() const;

 private:
  struct Outcome {
    bool Saved = false;  // false: nothing changed since the last save
    std::size_t Woprs = 0;
    std::size_t Bytes = 0;
    std::chrono::nanoseconds Took{0};
  };
  // Saves when the world changed (`finishing`: in process, no session
  // left); throws File_Error when it cannot.
  Outcome Save_If_Changed(bool finishing);
  // Save_If_Changed with its failure reported (one line when failures
  // start, one when they end).
  bool Save_And_Report(bool finishing);
  void Timer();

  Database::Sgbd_Type& sgbd_;
  std::shared_ptr<const World_File> file_;
  std::chrono::milliseconds interval_;
  Journal* journal_;
  std::uint64_t fork_from_;
  Save_Metrics& metrics_;
  std::uint64_t saved_generation_;
  std::uint64_t number_;  // of the journal in use

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<std::string> failure_;
  std::thread timer_;

  std::atomic<std::int64_t> last_time_{0};
  std::atomic<std::uint64_t> last_bytes_{0};
};

}  // namespace Kalvern::Tolmane
