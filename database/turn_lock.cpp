/*
 * Grants the lock in turns by asker: a blocked thread parks a Waiter on its own stack in its
 * asker's queue, askers take turns from round_, and unlock hands the lock straight to the next
 * waiter, so held_ stays true while anyone waits.
 */
#include "turn_lock.hpp"

namespace Kalvern::Database {
namespace {

thread_local Turn_Lock::Asker This_Thread_Asks_As = Turn_Lock::Own_Process;

}  // namespace

void Turn_Lock::Ask_As(Asker asker) {
  This_Thread_Asks_As = asker;
}

Turn_Lock::Asker Turn_Lock::Asking_As() {
  return This_Thread_Asks_As;
}

void Turn_Lock::lock() {
  std::unique_lock guard(state_);
  // held_ is false only after an unlock that found round_ empty, so taking the lock here passes no
  // waiter.
  if (!held_) {
    held_ = true;
    return;
  }
  Waiter waiter;
  const Asker asker = This_Thread_Asks_As;
  Queue& queue = queues_[asker];
  if (queue.First == nullptr) {
    round_.push_back(asker);
    queue.First = &waiter;
  } else {
    queue.Last->Next = &waiter;
  }
  queue.Last = &waiter;
  ++waiting_;
  // The predicate guards against spurious wakeups; on return this thread owns the lock, since
  // unlock left held_ true.
  waiter.Wake.wait(guard, [&] { return waiter.Granted; });
}

bool Turn_Lock::try_lock() {
  const std::lock_guard guard(state_);
  if (held_) return false;
  held_ = true;
  return true;
}

void Turn_Lock::unlock() {
  const std::lock_guard guard(state_);
  if (round_.empty()) {
    held_ = false;
    return;
  }
  // With asker A holding two waiters and B one, round A, B grants A, then B, then A's second.
  const Asker asker = round_.front();
  round_.pop_front();
  const auto found = queues_.find(asker);
  Queue& queue = found->second;
  Waiter* const next = queue.First;
  queue.First = next->Next;
  if (queue.First == nullptr) {
    queues_.erase(found);
  } else {
    round_.push_back(asker);
  }
  --waiting_;
  // The lock stays held: it passes to `next`. Woken under the state's lock,
  // since the waiter (on its own stack) may leave as soon as it sees Granted.
  next->Granted = true;
  next->Wake.notify_one();
}

std::size_t Turn_Lock::Waiting() const {
  const std::lock_guard guard(state_);
  return waiting_;
}

std::size_t Turn_Lock::Waiting_Askers() const {
  const std::lock_guard guard(state_);
  return round_.size();
}

}  // namespace Kalvern::Database
