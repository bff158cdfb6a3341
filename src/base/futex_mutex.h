#pragma once
// FutexMutex: a mutex whose uncontended lock and unlock are one atomic instruction each, for locks
// taken once per captured frame. A contended lock sleeps in the kernel (futex) like std::mutex does;
// there is no spinning and no fairness guarantee. The wait of a contended lock is reported to the
// contention hooks (base/contention.h) for the block and mutex profiles. Meets the standard Lockable
// requirements, so it is used with std::lock_guard / std::unique_lock. Not recursive.

#include <atomic>
#include <cstdint>

namespace qv {

class FutexMutex {
 public:
  FutexMutex() = default;
  FutexMutex(const FutexMutex&) = delete;
  FutexMutex& operator=(const FutexMutex&) = delete;

  void lock() {
    std::uint32_t expected = kFree;
    if (!state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      lockContended();
    }
  }
  bool try_lock() {
    std::uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) wakeOne();
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kLocked = 1;     // held, nobody waits
  static constexpr std::uint32_t kContended = 2;  // held, a thread may be asleep on it

  void lockContended();
  void wakeOne();

  std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace qv
