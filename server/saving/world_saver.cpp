#include "server/saving/world_saver.hpp"

#include <string>

#include "core/errors.hpp"
#include "core/line_output.hpp"
#include "server/event_log.hpp"
#include "server/saving/save_child.hpp"

namespace Kalvern::Tolmane {

World_Saver::World_Saver(Database::Sgbd_Type& sgbd, std::shared_ptr<const World_File> file,
                         std::chrono::milliseconds interval, Journal* journal,
                         Save_Metrics& metrics, std::uint64_t fork_from)
    : sgbd_(sgbd),
      file_(std::move(file)),
      interval_(interval),
      journal_(journal),
      fork_from_(fork_from),
      metrics_(metrics),
      saved_generation_(sgbd.Generation()),
      number_(journal != nullptr ? journal->Number() : 0) {}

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
  if (timer_.joinable()) timer_.join();
  return Save_And_Report(true);
}

std::optional<std::string> World_Saver::Failure() const {
  const std::lock_guard guard(mutex_);
  return failure_;
}

// While sessions run, a child process writes the world from the image of
// memory the fork left it, and the lock is held for the fork alone; a small
// world is copied under the lock and written by this thread. At the
// stop no session is left to wait for the lock: the registry is written as
// it stands, under the lock, with neither a copy nor a child.
World_Saver::Outcome World_Saver::Save_If_Changed(bool finishing) {
  if (sgbd_.Generation() == saved_generation_) return {};
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t number = number_ + 1;
  Outcome outcome;
  std::uint64_t generation = 0;
  Database::Share_Table shares;
  // The world written, its shares and the next journal start at the same
  // moment.
  auto begin = [&](const Database::Wopr_Manager& woprs, const Database::World_Budget& budget,
                   std::uint64_t now) {
    if (journal_ != nullptr) journal_->Start(number);
    number_ = number;
    generation = now;
    outcome.Woprs = woprs.size();
    shares = budget.Shares();
  };
  if (finishing) {
    sgbd_.Hold([&](const Database::Wopr_Manager& woprs, const Database::World_Budget& budget,
                   std::uint64_t now) {
      begin(woprs, budget, now);
      outcome.Bytes = file_->Save(woprs, number, shares);
    });
  } else if (sgbd_.Usage().Missiles < fork_from_) {
    std::optional<Database::Wopr_Manager> copy;
    sgbd_.Hold([&](const Database::Wopr_Manager& woprs, const Database::World_Budget& budget,
                   std::uint64_t now) {
      begin(woprs, budget, now);
      copy.emplace(woprs);
    });
    outcome.Bytes = file_->Save(*copy, number, shares);
  } else {
    Save_Child child(*file_);
    sgbd_.Hold([&](const Database::Wopr_Manager& woprs, const Database::World_Budget& budget,
                   std::uint64_t now) {
      begin(woprs, budget, now);
      child.Fork(woprs, number, shares);
    });
    outcome.Bytes = child.Wait();
  }
  if (journal_ != nullptr) journal_->Forget_Before(number);
  saved_generation_ = generation;
  last_bytes_.store(outcome.Bytes);
  last_time_.store(std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
  outcome.Saved = true;
  outcome.Took = std::chrono::steady_clock::now() - start;
  metrics_.Duration.Observe(outcome.Took);
  return outcome;
}

bool World_Saver::Save_And_Report(bool finishing) {
  try {
    const Outcome outcome = Save_If_Changed(finishing);
    const std::lock_guard guard(mutex_);
    if (failure_) {
      failure_.reset();
      Put_Note_Line("tolmane: world saved again to " + file_->Path());
      Event(Event_Level::Info, "save_recovered").Add("path", file_->Path()).Emit();
    }
    if (outcome.Saved) {
      Event(Event_Level::Info, "save")
          .Add("path", file_->Path())
          .Add("reason", finishing ? "stop" : "interval")
          .Add("woprs", std::uint64_t{outcome.Woprs})
          .Add("bytes", std::uint64_t{outcome.Bytes})
          .Add("took", outcome.Took)
          .Emit();
    }
    if (finishing && outcome.Saved) {
      Put_Note_Line("World saved to " + file_->Path() + ": " + std::to_string(outcome.Woprs) +
                    " WOPRs, " + std::to_string(outcome.Bytes) + " bytes");
    }
    return true;
  } catch (const std::exception& failure) {
    metrics_.Failures.Add();
    const std::lock_guard guard(mutex_);
    // The last good file stays; the next turn tries again.
    if (!failure_ || finishing) {
      Put_Error_Line(std::string("tolmane: world not saved: ") + failure.what());
      Event(Event_Level::Error, "save_failed")
          .Add("path", file_->Path())
          .Add("reason", finishing ? "stop" : "interval")
          .Add("error", failure.what())
          .Emit();
    }
    failure_ = failure.what();
    return false;
  }
}

void World_Saver::Timer() {
  std::unique_lock lock(mutex_);
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    if (wake_.wait_until(lock, std::min(next, last + interval_), [this] { return stopping_; })) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    // A save makes the journal whole again, and anchors one that lost records.
    const bool journal_failing = journal_ != nullptr && journal_->Refusing().has_value();
    if (now < last + interval_ && !journal_failing) continue;
    last = now;
    lock.unlock();
    Save_And_Report(false);
    lock.lock();
  }
}

}  // namespace Kalvern::Tolmane
