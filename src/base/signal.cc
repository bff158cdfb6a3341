/*
 * Closing sets the flag under mu_, fires each parked Select case with an empty transfer and wakes
 * Wait and WaitFor through cv_. Close panics on a second close, while CloseOnce reports it. Both
 * waits read the flag before locking, so waiting on a closed signal takes no lock.
 */
#include "base/signal.h"

#include "base/contention.h"
#include "base/panic.h"

namespace qv {

bool Signal::closeLocked() {
  if (closed_.load(std::memory_order_relaxed)) return false;
  // Stored before any waiter is fired, so a woken Select case or cv_ waiter that checks Closed
  // sees true.
  closed_.store(true, std::memory_order_release);
  while (Entry* e = waiters_.PopFront()) e->waiter->Fire(e->index, [] {});
  cv_.notify_all();
  return true;
}

void Signal::Close() {
  std::lock_guard lock(mu_);
  if (!closeLocked()) ThrowPanic("close of closed channel");
}

bool Signal::CloseOnce() {
  std::lock_guard lock(mu_);
  return closeLocked();
}

void Signal::Wait() const {
  if (Closed()) return;
  const std::int64_t start = contention::BlockStart();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return Closed(); });
  }
  contention::BlockEnd(start);
}

bool Signal::WaitFor(std::chrono::nanoseconds timeout) const {
  if (Closed()) return true;
  const std::int64_t start = contention::BlockStart();
  bool closed = false;
  {
    std::unique_lock lock(mu_);
    closed = cv_.wait_for(lock, timeout, [this] { return Closed(); });
  }
  contention::BlockEnd(start);
  return closed;
}

}  // namespace qv
