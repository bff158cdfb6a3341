#include "base/clock.h"

#include <exception>
#include <utility>

#include "base/panic.h"
#include "base/task.h"

namespace qv {

// ---- Timer

Chan<Timer::WallTime>& Timer::C() const {
  if (!entry_->ch) ThrowPanic("timer has no channel: it was made by AfterFunc");
  return *entry_->ch;
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  std::lock_guard lock(clock_.mu_);
  bool was_pending = clock_.disarmLocked(*entry_);
  // Draining under the clock's lock: no firing can slip in between the disarm and the drain.
  if (entry_->ch) entry_->ch->TryRecv();
  return was_pending;
}

bool Timer::Reset(std::chrono::nanoseconds d) {
  std::lock_guard lock(clock_.mu_);
  if (entry_->period.count() > 0) {
    if (d.count() <= 0) ThrowPanic("non-positive interval for Ticker.Reset");
    entry_->period = d;
  }
  bool was_pending = clock_.disarmLocked(*entry_);
  if (entry_->ch) entry_->ch->TryRecv();
  clock_.armLocked(entry_, d);
  return was_pending;
}

// ---- Clock

std::unique_ptr<Timer> Clock::NewTimer(std::chrono::nanoseconds d) { return newTimer(d, {}, nullptr, true); }

std::unique_ptr<Timer> Clock::NewTicker(std::chrono::nanoseconds period) {
  if (period.count() <= 0) ThrowPanic("non-positive interval for NewTicker");
  return newTimer(period, period, nullptr, true);
}

std::unique_ptr<Timer> Clock::AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  return newTimer(d, {}, std::move(fn), false);
}

std::unique_ptr<Timer> Clock::newTimer(std::chrono::nanoseconds d, std::chrono::nanoseconds period,
                                       std::function<void()> fn, bool with_channel) {
  auto entry = std::make_shared<detail::TimerEntry>();
  entry->period = period;
  entry->fn = std::move(fn);
  if (with_channel) entry->ch = MakeChan<WallTime>(1);
  auto timer = std::make_unique<Timer>(*this, entry);
  std::lock_guard lock(mu_);
  armLocked(entry, d);
  return timer;
}

void Clock::Sleep(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  auto timer = NewTimer(d);
  timer->C().Recv();
}

void Clock::armLocked(const std::shared_ptr<detail::TimerEntry>& e, std::chrono::nanoseconds d) {
  e->when = Monotonic() + (d.count() > 0 ? d : std::chrono::nanoseconds(0));
  e->seq = next_seq_++;
  push(e);
  timersChanged();
}

bool Clock::disarmLocked(detail::TimerEntry& e) {
  if (e.heap_index == detail::TimerEntry::kNotPending) return false;
  removeAt(e.heap_index);
  timersChanged();
  return true;
}

void Clock::fireDue(std::unique_lock<std::mutex>& lock, MonoTime now,
                    const std::function<void(MonoTime)>& before_fire) {
  while (!heap_.empty() && heap_.front()->when <= now) {
    std::shared_ptr<detail::TimerEntry> e = heap_.front();
    removeAt(0);
    if (before_fire) before_fire(e->when);
    if (e->period.count() > 0) {
      // Skip the periods that are already over, so a late timer thread does not fire a burst. A fake
      // clock stands at the due time here, so it skips nothing.
      MonoTime current = Monotonic();
      auto next = e->when + e->period;
      if (next <= current) next += e->period * ((current - next) / e->period + 1);
      e->when = next;
      e->seq = next_seq_++;
      push(e);
    }
    timersChanged();
    if (e->ch) {
      e->ch->TrySend(Now());
    } else if (e->fn) {
      // `fn` is never changed after creation and `e` keeps it alive, so it may run unlocked.
      lock.unlock();
      e->fn();
      lock.lock();
    }
  }
}

void Clock::push(std::shared_ptr<detail::TimerEntry> e) {
  e->heap_index = heap_.size();
  heap_.push_back(std::move(e));
  siftUp(heap_.size() - 1);
}

void Clock::removeAt(std::size_t i) {
  std::size_t last = heap_.size() - 1;
  if (i != last) swapAt(i, last);
  heap_.back()->heap_index = detail::TimerEntry::kNotPending;
  heap_.pop_back();
  if (i < heap_.size()) {
    siftDown(i);
    siftUp(i);
  }
}

bool Clock::less(std::size_t a, std::size_t b) const {
  const auto& x = *heap_[a];
  const auto& y = *heap_[b];
  return x.when != y.when ? x.when < y.when : x.seq < y.seq;
}

void Clock::swapAt(std::size_t a, std::size_t b) {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->heap_index = a;
  heap_[b]->heap_index = b;
}

void Clock::siftUp(std::size_t i) {
  while (i > 0) {
    std::size_t parent = (i - 1) / 2;
    if (!less(i, parent)) break;
    swapAt(i, parent);
    i = parent;
  }
}

void Clock::siftDown(std::size_t i) {
  for (;;) {
    std::size_t smallest = i;
    std::size_t l = 2 * i + 1;
    std::size_t r = l + 1;
    if (l < heap_.size() && less(l, smallest)) smallest = l;
    if (r < heap_.size() && less(r, smallest)) smallest = r;
    if (smallest == i) break;
    swapAt(i, smallest);
    i = smallest;
  }
}

namespace {
// Storage for an object that is never destroyed: the real clock may still be used by detached tasks
// while the process exits.
template <typename T>
union NoDestroy {
  NoDestroy() : value() {}
  ~NoDestroy() {}
  T value;
};
}  // namespace

Clock& Clock::Real() {
  static NoDestroy<RealClock> real;
  return real.value;
}

// ---- RealClock

RealClock::~RealClock() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void RealClock::timersChanged() {
  if (!thread_.joinable()) {
    if (!stopping_) thread_ = std::thread([this] { run(); });
    return;
  }
  if (hasPendingLocked() && earliestLocked() < sleeping_until_) cv_.notify_one();
}

void RealClock::run() {
  SetThreadName("qv-timers");
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!hasPendingLocked()) {
      sleeping_until_ = MonoTime::max();
      cv_.wait(lock);
      sleeping_until_ = MonoTime::min();
      continue;
    }
    MonoTime due = earliestLocked();
    if (std::chrono::steady_clock::now() < due) {
      sleeping_until_ = due;
      cv_.wait_until(lock, due);
      sleeping_until_ = MonoTime::min();
      continue;
    }
    try {
      fireDue(lock, std::chrono::steady_clock::now(), nullptr);
    } catch (...) {
      DieOfEscapedException("AfterFunc callback on the timer thread", std::current_exception());
    }
  }
}

// ---- FakeClock

FakeClock::FakeClock(WallTime start) : start_(start) {}

Clock::WallTime FakeClock::Now() const {
  return start_ + std::chrono::duration_cast<WallTime::duration>(
                      std::chrono::nanoseconds(elapsed_ns_.load(std::memory_order_acquire)));
}

Clock::MonoTime FakeClock::Monotonic() const {
  return MonoTime(std::chrono::nanoseconds(elapsed_ns_.load(std::memory_order_acquire)));
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard advancing(advance_mu_);
  MonoTime target = Monotonic() + (d.count() > 0 ? d : std::chrono::nanoseconds(0));
  std::unique_lock lock(mu_);
  fireDue(lock, target, [this](MonoTime due) {
    // Time never runs backwards, even for a timer armed in the past.
    auto ns = due.time_since_epoch().count();
    if (ns > elapsed_ns_.load(std::memory_order_relaxed)) elapsed_ns_.store(ns, std::memory_order_release);
  });
  elapsed_ns_.store(target.time_since_epoch().count(), std::memory_order_release);
}

std::size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return pendingLocked();
}

void FakeClock::BlockUntilTimers(std::size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pendingLocked() >= n; });
}

}  // namespace qv
