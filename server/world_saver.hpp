// Keeps the saved world current: every interval, when the world has changed
// since the last save, one save; and one more when the server stops. Each
// save copies the registry under the database lock (the lock is held for the
// copy alone) and encodes and writes the copy outside it.
//
// Start, Finish and the destructor belong to the thread that owns the
// server; the last-save figures are thread safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "sgbd.hpp"
#include "world_file.hpp"

namespace Kalvern::Tolmane {

class World_Saver {
 public:
  // The world as it stands now counts as saved (it was just restored from
  // the file, or the file does not exist yet and the world is empty).
  World_Saver(Database::Sgbd_Type& sgbd, std::shared_ptr<const World_File> file,
              std::chrono::milliseconds interval);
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

 private:
  struct Outcome {
    bool Saved = false;  // false: nothing changed since the last save
    std::size_t Woprs = 0;
    std::size_t Bytes = 0;
  };
  // Saves when the world changed; throws File_Error when it cannot.
  Outcome Save_If_Changed();
  void Timer();

  Database::Sgbd_Type& sgbd_;
  std::shared_ptr<const World_File> file_;
  std::chrono::milliseconds interval_;
  std::uint64_t saved_generation_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread timer_;

  std::atomic<std::int64_t> last_time_{0};
  std::atomic<std::uint64_t> last_bytes_{0};
};

}  // namespace Kalvern::Tolmane
