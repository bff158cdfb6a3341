#include "base/futex_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/contention.h"

namespace qv {

namespace {

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG, value, nullptr,
                 nullptr, 0);
}

}  // namespace

void FutexMutex::lockContended() {
  // Marking the word contended before sleeping makes the holder's unlock wake somebody; a thread that
  // takes the lock this way keeps the mark, since others may still sleep.
  const std::int64_t start = contention::MutexStart();
  while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
    futex(state_, FUTEX_WAIT, kContended);  // returns at once when the word is no longer kContended
  }
  contention::MutexEnd(start);
}

void FutexMutex::wakeOne() { futex(state_, FUTEX_WAKE, 1); }

}  // namespace qv
