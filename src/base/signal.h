#pragma once
// Signal: a close-only queue. Closing it is the message; every waiter, present and future, sees it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/waiter.h"

namespace qv {

namespace detail {
class SignalCase;
}  // namespace detail

// A queue without values that is only ever closed (Go's `chan struct{}` used as a broadcast). Share it
// by std::shared_ptr (MakeSignal). Waiters use Wait, WaitFor, Closed or a Select case (OnSignal).
//
// Two ways to close, chosen by who closes:
// - Close(): strict. The owner closes exactly once; a second Close is a bug and throws
//   qv::Panic("close of closed channel").
// - CloseOnce(): idempotent, for signals that several parties may raise. Returns whether this call
//   closed it.
// Every operation may be called from any thread; mu_ guards waiters_ and orders closing with waiting.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Close();
  bool CloseOnce();

  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // Blocks until the signal is closed.
  void Wait() const;
  // Blocks until the signal is closed or `timeout` has passed (real time); true when closed.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  friend class detail::SignalCase;

  struct Entry : detail::WaitLink {
    Entry(detail::Waiter* w, int i) : waiter(w), index(i) {}
    detail::Waiter* waiter;
    int index;
  };

  bool closeLocked();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // Wait and WaitFor
  std::atomic<bool> closed_{false};     // written under mu_, read anywhere
  detail::WaitQueue<Entry> waiters_;    // Select cases parked on this signal; guarded by mu_
};

inline std::shared_ptr<Signal> MakeSignal() { return std::make_shared<Signal>(); }

}  // namespace qv
