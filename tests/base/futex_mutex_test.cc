#include "base/futex_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace qv {
namespace {

TEST(FutexMutex, TryLockSeesTheHolder) {
  FutexMutex mu;
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  std::thread other([&] { EXPECT_FALSE(mu.try_lock()); });
  other.join();
  mu.unlock();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// Threads fighting over the lock (so some sleep in the kernel and are woken) lose no update of the
// data it guards; under TSan a missing acquire/release shows as a race on `counter`.
TEST(FutexMutex, ContendedLockLosesNoUpdate) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50000;
  FutexMutex mu;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lock(mu);
        counter = counter + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// A holder that releases while another thread waits hands the lock over; the waiter then sees what the
// holder wrote before unlocking.
TEST(FutexMutex, WaiterGetsTheLockAndTheHoldersWrites) {
  FutexMutex mu;
  int value = 0;
  mu.lock();
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    EXPECT_EQ(value, 42);
  });
  value = 42;
  mu.unlock();
  waiter.join();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace qv
