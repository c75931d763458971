/*
 * Start runs Timer on its own thread. Each time the wait of interval_ ends without stopping_ set,
 * Timer calls Save_If_Changed with the mutex released. Save_If_Changed skips the save while the
 * database generation still equals saved_generation_; otherwise it snapshots the registry, writes
 * it through the World_File and records the generation and the figures. Finish and the destructor
 * both set stopping_ under the mutex, wake the timer and join it, and only Finish then saves once
 * more, on the calling thread.
 */
#include "world_saver.hpp"

#include <string>

#include "errors.hpp"
#include "line_output.hpp"

namespace Kalvern::Tolmane {

World_Saver::World_Saver(Database::Sgbd_Type& sgbd, std::shared_ptr<const World_File> file,
                         std::chrono::milliseconds interval)
    : sgbd_(sgbd), file_(std::move(file)), interval_(interval),
      saved_generation_(sgbd.Generation()) {}

World_Saver::~World_Saver() {
  {
    const std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void World_Saver::Start() {
  timer_ = std::thread([this] { Timer(); });
}

bool World_Saver::Finish() {
  {
    const std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joining first keeps Save_If_Changed from running on two threads at once, since
  // saved_generation_ is a plain field shared with the timer.
  if (timer_.joinable()) timer_.join();
  try {
    const Outcome outcome = Save_If_Changed();
    if (outcome.Saved) {
      Put_Line("World saved to " + file_->Path() + ": " + std::to_string(outcome.Woprs) +
               " WOPRs, " + std::to_string(outcome.Bytes) + " bytes");
    }
    return true;
  } catch (const std::exception& failure) {
    Put_Error_Line(std::string("tolmane: world not saved: ") + failure.what());
    return false;
  }
}

World_Saver::Outcome World_Saver::Save_If_Changed() {
  if (sgbd_.Generation() == saved_generation_) return {};
  std::uint64_t generation = 0;
  const Database::Wopr_Manager copy = sgbd_.Snapshot(&generation);
  const std::size_t bytes = file_->Save(copy);
  // This is set only after Save returns, so a save that throws keeps the old generation and the
  // next call tries again.
  saved_generation_ = generation;
  last_bytes_.store(bytes);
  last_time_.store(std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
  return {true, copy.size(), bytes};
}

void World_Saver::Timer() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    lock.unlock();
    try {
      Save_If_Changed();
    } catch (const std::exception& failure) {
      // The last good file stays; the next turn tries again.
      Put_Error_Line(std::string("tolmane: world not saved: ") + failure.what());
    }
    lock.lock();
  }
}

}  // namespace Kalvern::Tolmane
