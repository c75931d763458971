#include "turn_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace Kalvern::Database {
namespace {

// Waits until `count` threads wait for `lock` (they queue in the order they
// were started, since each is started only once the one before waits).
void Until_Waiting(const Turn_Lock& lock, std::size_t count) {
  while (lock.Waiting() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The lock held, threads come to wait one after the other; on release the
// order in which they were granted it is recorded.
class Turn_Lock_Order : public ::testing::Test {
 protected:
  void Queue(Turn_Lock::Asker asker, const std::string& label) {
    threads_.emplace_back([this, asker, label] {
      Turn_Lock::Ask_As(asker);
      const std::lock_guard guard(lock_);
      granted_.push_back(label);  // under the lock itself
    });
    Until_Waiting(lock_, threads_.size());
  }
  std::vector<std::string> Release_And_Join() {
    lock_.unlock();
    for (std::thread& thread : threads_) thread.join();
    return granted_;
  }

  Turn_Lock lock_;
  std::vector<std::thread> threads_;
  std::vector<std::string> granted_;
};

// One address with many threads waiting gets one turn in each round: the
// others, come later, are served after its first, not after all of them.
TEST_F(Turn_Lock_Order, GoesRoundTheAddressesWaitingOneTurnEach) {
  lock_.lock();
  for (int i = 1; i <= 5; ++i) Queue(7, "a" + std::to_string(i));
  Queue(9, "b1");
  Queue(Turn_Lock::Own_Process, "own");
  Queue(9, "b2");
  EXPECT_EQ(lock_.Waiting_Askers(), 3U);
  EXPECT_EQ(Release_And_Join(),
            (std::vector<std::string>{"a1", "b1", "own", "a2", "b2", "a3", "a4", "a5"}));
  EXPECT_EQ(lock_.Waiting(), 0U);
}

// An address that comes to wait after a round has begun joins the end of it.
TEST_F(Turn_Lock_Order, AnAddressOfOneThreadWaitsOneTurnOfEachOther) {
  lock_.lock();
  for (int i = 1; i <= 3; ++i) Queue(1, "a" + std::to_string(i));
  for (int i = 1; i <= 3; ++i) Queue(2, "b" + std::to_string(i));
  Queue(3, "c1");
  EXPECT_EQ(Release_And_Join(),
            (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3", "b3"}));
}

TEST(Turn_Lock, IsFreeAgainOnceNobodyWaits) {
  Turn_Lock lock;
  EXPECT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  std::thread other([&] {
    const std::lock_guard guard(lock);  // passed on by the release below
  });
  Until_Waiting(lock, 1);
  lock.unlock();
  other.join();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
  // Many threads of many addresses, each taking it many times: every one
  // gets through and the count is exact.
  int count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Turn_Lock::Ask_As(static_cast<Turn_Lock::Asker>(t % 3));
      for (int i = 0; i < 2000; ++i) {
        const std::lock_guard guard(lock);
        ++count;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(count, 8 * 2000);
  EXPECT_EQ(lock.Waiting(), 0U);
}

}  // namespace
}  // namespace Kalvern::Database
