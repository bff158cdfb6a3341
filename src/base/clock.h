#pragma once
// The clock seam: wall time, monotonic time, timers and sleeping, real or fake.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"

namespace qv {

class Clock;

namespace detail {
// One armed or idle timer of a Clock; shared by its Timer handle and, while pending, the clock's heap.
// Every field but `fn` and `ch` (fixed at creation) is guarded by the owning clock's mu_.
struct TimerEntry {
  static constexpr std::size_t kNotPending = static_cast<std::size_t>(-1);
  std::chrono::steady_clock::time_point when{};  // due time on the clock's monotonic scale
  std::uint64_t seq = 0;                         // arming order: breaks ties between equal due times
  std::size_t heap_index = kNotPending;
  std::chrono::nanoseconds period{0};  // above zero for tickers
  std::function<void()> fn;            // AfterFunc timers
  std::shared_ptr<Chan<std::chrono::system_clock::time_point>> ch;  // NewTimer and NewTicker timers
};
}  // namespace detail

// A timer of a Clock: one-shot (NewTimer, AfterFunc) or periodic (NewTicker). Destroying the handle
// stops the timer. The clock must outlive its timers. Any thread may call any operation.
class Timer {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  // Timers are made by a Clock (NewTimer, NewTicker, AfterFunc).
  Timer(Clock& clock, std::shared_ptr<detail::TimerEntry> entry) : clock_(clock), entry_(std::move(entry)) {}
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // The fire queue of NewTimer and NewTicker timers (capacity 1): each firing sends the clock's wall
  // time without blocking, so a tick that finds the previous one unread is dropped. Receive from it
  // directly or in a Select. The queue lives as long as the timer. An AfterFunc timer has none: C()
  // panics.
  Chan<WallTime>& C() const;

  // Disarms the timer. True when it was pending, i.e. this call prevented a firing (an AfterFunc
  // callback already running is not waited for). Afterwards C() holds no stale value.
  bool Stop();

  // Re-arms the timer to fire after `d` (a ticker: every `d`, which must be positive). Returns whether
  // it was pending. Afterwards C() holds no value from before the call.
  bool Reset(std::chrono::nanoseconds d);

 private:
  Clock& clock_;
  std::shared_ptr<detail::TimerEntry> entry_;
};

// Time as the code sees it. Production code uses Clock::Real(); tests use FakeClock.
class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The shared real clock (one timer thread for all its timers, started on first use, never ended).
  static Clock& Real();

  virtual WallTime Now() const = 0;
  // Time for measuring intervals: never jumps with the wall clock.
  virtual MonoTime Monotonic() const = 0;
  // Blocks the calling thread for `d`.
  virtual void Sleep(std::chrono::nanoseconds d);

  // A timer that sends the wall time on C() once, `d` from now (d <= 0: as soon as possible).
  [[nodiscard]] std::unique_ptr<Timer> NewTimer(std::chrono::nanoseconds d);
  // A timer that sends the wall time on C() every `period` (positive, else qv::Panic), first one
  // period from now. Periods missed while the clock's thread was late are skipped, not made up.
  [[nodiscard]] std::unique_ptr<Timer> NewTicker(std::chrono::nanoseconds period);
  // A timer that calls `fn` once, `d` from now. On the real clock `fn` runs on the shared timer
  // thread: it must be short and must not block (post work elsewhere); an exception escaping it ends
  // the process like one escaping a task. On a FakeClock it runs inside Advance.
  [[nodiscard]] std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn);

 protected:
  // Called with mu_ held after the set of pending timers changed.
  virtual void timersChanged() = 0;

  // Fires every timer due at or before `now`, earliest first (equal due times in arming order).
  // Channel sends happen under mu_; AfterFunc callbacks run with `lock` released. `before_fire`
  // is called under mu_ with each timer's due time just before it fires.
  void fireDue(std::unique_lock<std::mutex>& lock, MonoTime now,
               const std::function<void(MonoTime)>& before_fire);

  // Due time of the earliest pending timer; only when hasPendingLocked().
  MonoTime earliestLocked() const { return heap_.front()->when; }
  bool hasPendingLocked() const { return !heap_.empty(); }
  std::size_t pendingLocked() const { return heap_.size(); }

  mutable std::mutex mu_;  // guards the heap and every pending TimerEntry

 private:
  friend class Timer;

  std::unique_ptr<Timer> newTimer(std::chrono::nanoseconds d, std::chrono::nanoseconds period,
                                  std::function<void()> fn, bool with_channel);
  void armLocked(const std::shared_ptr<detail::TimerEntry>& e, std::chrono::nanoseconds d);
  bool disarmLocked(detail::TimerEntry& e);
  void push(std::shared_ptr<detail::TimerEntry> e);
  void removeAt(std::size_t i);
  bool less(std::size_t a, std::size_t b) const;
  void swapAt(std::size_t a, std::size_t b);
  void siftUp(std::size_t i);
  void siftDown(std::size_t i);

  std::vector<std::shared_ptr<detail::TimerEntry>> heap_;  // min-heap by (when, seq); guarded by mu_
  std::uint64_t next_seq_ = 0;                             // guarded by mu_
};

// The system clock. Its timers share one thread, started with the first timer and joined by the
// destructor.
class RealClock final : public Clock {
 public:
  RealClock() = default;
  ~RealClock() override;

  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }

 private:
  void timersChanged() override;
  void run();

  std::condition_variable cv_;  // wakes the timer thread; used with mu_
  bool stopping_ = false;       // guarded by mu_
  // When the timer thread sleeps: the time it will wake by itself (max() without timers); min() while
  // it is awake. Guarded by mu_. Re-arming thousands of stall timers must not wake it for nothing.
  MonoTime sleeping_until_ = MonoTime::min();
  std::thread thread_;  // started under mu_
};

// A clock that moves only when a test advances it. Timers fire inside Advance, on the calling
// thread, in due-time order, each seeing Now() equal to its own due time; so "advance 99 s: nothing;
// 1 s more: it fired" is exact and needs no sleeping. A timer armed for d <= 0 fires at the next
// Advance (also Advance(0)). Code under test may block in Sleep, on a timer's C() or in a Select;
// BlockUntilTimers lets the test wait until it has armed its timers.
class FakeClock final : public Clock {
 public:
  // The default start is 2021-01-01 00:00:00 UTC.
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1609459200)));

  WallTime Now() const override;
  MonoTime Monotonic() const override;

  // Moves time forward by `d` (not below zero), firing every timer that falls due on the way,
  // including timers armed by those firings. Concurrent Advance calls run one after the other; a
  // timer callback must not call Advance itself.
  void Advance(std::chrono::nanoseconds d);

  // Timers armed and not yet fired or stopped (sleepers included).
  std::size_t PendingTimers() const;
  // Blocks until at least `n` timers are pending: the code under test has armed what it waits on.
  void BlockUntilTimers(std::size_t n) const;

 private:
  void timersChanged() override { cv_.notify_all(); }

  const WallTime start_;
  std::atomic<std::int64_t> elapsed_ns_{0};
  mutable std::condition_variable cv_;  // pending-timer changes; used with mu_
  std::mutex advance_mu_;               // serialises Advance calls
};

}  // namespace qv
