/*
 * Runs a Select. The cases are polled in random order while all their locks are held at once. If
 * none is ready, Default fires. Otherwise every case is parked with one shared Waiter and the
 * thread sleeps until a case fires it or the deadline passes. All locks are then taken again to
 * unpark the cases that did not fire, and the winning Complete runs with no lock held. Builder
 * calls must come before the single Run, and each one takes the next index.
 */
#include "base/select.h"

#include <algorithm>
#include <numeric>
#include <random>

#include "base/panic.h"

namespace qv {
namespace {

// Holds the locks of every channel and signal of a Select at once, taken in address order so that two
// Selects over the same channels cannot deadlock; a channel named twice is locked once.
class LockAll {
 public:
  explicit LockAll(const std::vector<std::unique_ptr<detail::SelectCase>>& cases) {
    mutexes_.reserve(cases.size());
    for (const auto& c : cases) mutexes_.push_back(&c->Mutex());
    std::sort(mutexes_.begin(), mutexes_.end(), std::less<std::mutex*>());
    // Duplicates are removed because two cases on one channel share a std::mutex, and locking it
    // twice is undefined.
    mutexes_.erase(std::unique(mutexes_.begin(), mutexes_.end()), mutexes_.end());
    lock();
  }
  ~LockAll() {
    // Run releases the locks before any callback, so the destructor unlocks only if they are still
    // held.
    if (locked_) unlock();
  }
  LockAll(const LockAll&) = delete;
  LockAll& operator=(const LockAll&) = delete;

  void lock() {
    for (std::mutex* m : mutexes_) m->lock();
    locked_ = true;
  }
  void unlock() {
    // Unlocking happens in reverse order of locking.
    for (auto it = mutexes_.rbegin(); it != mutexes_.rend(); ++it) (*it)->unlock();
    locked_ = false;
  }

 private:
  std::vector<std::mutex*> mutexes_;
  bool locked_ = false;
};

std::minstd_rand& rng() {
  // Each thread has its own generator, seeded once, so shuffling needs no lock.
  thread_local std::minstd_rand gen(std::random_device{}());
  return gen;
}

}  // namespace

Select& Select::add(std::unique_ptr<detail::SelectCase> c) {
  case_index_.push_back(nextIndex());
  cases_.push_back(std::move(c));
  return *this;
}

int Select::nextIndex() const {
  // Every case, Timeout or Default added so far takes up an index. Recv, Timeout, Send give 0, 1,
  // 2, and Send's index is 1 case plus 1 timeout.
  return static_cast<int>(cases_.size()) + (timeout_index_ >= 0 ? 1 : 0) + (default_index_ >= 0 ? 1 : 0);
}

Select& Select::Timeout(std::chrono::nanoseconds d, std::function<void()> fn) {
  if (timeout_index_ >= 0) ThrowPanic("Select: more than one Timeout or Deadline");
  timeout_index_ = nextIndex();
  timeout_ = d;
  timeout_fn_ = std::move(fn);
  return *this;
}

Select& Select::Deadline(std::chrono::steady_clock::time_point deadline, std::function<void()> fn) {
  if (timeout_index_ >= 0) ThrowPanic("Select: more than one Timeout or Deadline");
  timeout_index_ = nextIndex();
  deadline_ = deadline;
  timeout_fn_ = std::move(fn);
  return *this;
}

Select& Select::Default(std::function<void()> fn) {
  if (default_index_ >= 0) ThrowPanic("Select: more than one Default");
  default_index_ = nextIndex();
  default_fn_ = std::move(fn);
  return *this;
}

int Select::Run() {
  if (ran_) ThrowPanic("Select: Run called twice");
  ran_ = true;
  if (cases_.empty() && timeout_index_ < 0 && default_index_ < 0) ThrowPanic("select with no cases");
  // The timeout is turned into a deadline when Run starts, not when Timeout is called.
  if (timeout_) deadline_ = std::chrono::steady_clock::now() + *timeout_;

  std::vector<int> order(cases_.size());
  std::iota(order.begin(), order.end(), 0);
  // The shuffle gives each ready case an equal chance of winning.
  std::shuffle(order.begin(), order.end(), rng());

  LockAll locks(cases_);
  for (int k : order) {
    if (cases_[k]->Poll()) {
      locks.unlock();
      cases_[k]->Complete();
      // The locks are released before Complete, so the callback may use the same channels.
      return case_index_[k];
    }
  }
  // With Default, Run never parks.
  if (default_index_ >= 0) {
    locks.unlock();
    if (default_fn_) default_fn_();
    return default_index_;
  }

  detail::Waiter waiter;
  // Park is given the position k in cases_, not the public number. case_index_ translates it back
  // later.
  for (int k : order) cases_[k]->Park(waiter, k);
  locks.unlock();
  // cases_.size() cannot be a position in cases_, so it serves as the timed-out result.
  const int timed_out = static_cast<int>(cases_.size());
  int fired = deadline_ ? waiter.WaitUntil(*deadline_, timed_out) : waiter.Wait();
  // The case that fired is already off its queue; the others still wait there and must leave.
  locks.lock();
  for (auto& c : cases_) c->Unpark();
  locks.unlock();

  if (fired == timed_out) {
    if (timeout_fn_) timeout_fn_();
    return timeout_index_;
  }
  // fired is a position in cases_, mapped to the caller's numbering through case_index_.
  cases_[fired]->Complete();
  return case_index_[fired];
}

}  // namespace qv
