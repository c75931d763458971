// The database lock, granted in turns by address. While threads wait for it,
// the lock goes round the addresses that have a thread waiting, one grant
// each, in the order they came to wait; the threads of one address are
// served in their order. So an address with 256 sessions waiting gets one
// turn in each round, like an address with one: a player waits behind at
// most one request of each other address, however many sessions it has.
//
// A thread says which address it asks for with Turn_Lock::Ask_As (the
// session threads, once); threads that never did all ask as one, the
// process's own. The lock passes straight to the next thread in turn when
// released, so no thread can take it past the ones waiting. Usable with
// std::lock_guard and std::unique_lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace Kalvern::Database {

class Turn_Lock {
 public:
  // Whom a thread asks for: any number standing for one address (a hash of
  // it will do: two addresses that meet only share their turns).
  using Asker = std::uint64_t;
  // The threads that never said.
  static constexpr Asker Own_Process = 0;

  // From now on this thread asks as `asker`, for every Turn_Lock.
  static void Ask_As(Asker asker);
  static Asker Asking_As();

  Turn_Lock() = default;
  Turn_Lock(const Turn_Lock&) = delete;
  Turn_Lock& operator=(const Turn_Lock&) = delete;

  void lock();
  void unlock();
  bool try_lock();

  // Threads waiting now, and askers among them (for tests).
  std::size_t Waiting() const;
  std::size_t Waiting_Askers() const;

 private:
  // One waiting thread, on its own stack until it is granted the lock.
  struct Waiter {
    std::condition_variable Wake;
    bool Granted = false;
    Waiter* Next = nullptr;
  };
  // The waiting threads of one asker, first come first.
  struct Queue {
    Waiter* First = nullptr;
    Waiter* Last = nullptr;
  };

  mutable std::mutex state_;
  bool held_ = false;
  std::size_t waiting_ = 0;
  std::unordered_map<Asker, Queue> queues_;
  // Askers with a thread waiting, in turn order: one granted goes to the
  // back while it has more waiting.
  std::deque<Asker> round_;
};

}  // namespace Kalvern::Database
