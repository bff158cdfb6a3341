#include "base/signal.h"

#include "base/panic.h"

namespace qv {

bool Signal::closeLocked() {
  if (closed_.load(std::memory_order_relaxed)) return false;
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
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return Closed(); });
}

bool Signal::WaitFor(std::chrono::nanoseconds timeout) const {
  if (Closed()) return true;
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return Closed(); });
}

}  // namespace qv
