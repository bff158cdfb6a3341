#pragma once
// The parking spot of a blocked Chan, Signal or Select operation, and the intrusive queue that channels
// keep of them. Internal to base: other folders use Chan, Signal and Select.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/contention.h"

namespace qv::detail {

// One blocked thread waiting for the first of several cases to complete. Exactly one party "fires"
// it: a channel or signal that completes one of its cases, or the thread itself at its deadline.
// Lock order: the lock of the channel or signal that fires, then mu_ (a leaf lock).
class Waiter {
 public:
  static constexpr int kNone = -1;

  // Claims the waiter for case `index` and runs `transfer` (which moves the value of the case into
  // or out of the blocked thread's storage) before the thread can observe the claim. Returns false,
  // without running `transfer`, when another case already fired.
  template <typename F>
  bool Fire(int index, F&& transfer) {
    std::lock_guard lock(mu_);
    if (fired_ != kNone) return false;
    transfer();
    fired_ = index;
    cv_.notify_one();
    return true;
  }

  // Blocks until a case fires; returns its index.
  int Wait() {
    const std::int64_t start = contention::BlockStart();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return fired_ != kNone; });
    const int fired = fired_;
    lock.unlock();
    contention::BlockEnd(start);
    return fired;
  }

  // Blocks until a case fires or `deadline` passes; at the deadline the waiter claims itself for
  // `timeout_index`, unless a case fired first. Returns the index that won.
  int WaitUntil(std::chrono::steady_clock::time_point deadline, int timeout_index) {
    const std::int64_t start = contention::BlockStart();
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return fired_ != kNone; })) fired_ = timeout_index;
    const int fired = fired_;
    lock.unlock();
    contention::BlockEnd(start);
    return fired;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int fired_ = kNone;  // guarded by mu_
};

// A node of a WaitQueue: the blocked side of one case, living on the blocked thread's stack.
struct WaitLink {
  WaitLink* prev = nullptr;
  WaitLink* next = nullptr;
  bool queued = false;
};

// A FIFO of waiting cases, linked through their own nodes so parking allocates nothing. Guarded by
// the lock of the channel or signal that owns it. E derives from WaitLink.
template <typename E>
class WaitQueue {
 public:
  bool Empty() const { return head_ == nullptr; }

  void PushBack(E* e) {
    WaitLink* link = e;
    link->prev = tail_;
    link->next = nullptr;
    link->queued = true;
    if (tail_) {
      tail_->next = link;
    } else {
      head_ = link;
    }
    tail_ = link;
  }

  // Removes and returns the oldest entry, or nullptr.
  E* PopFront() {
    WaitLink* link = head_;
    if (link) Remove(static_cast<E*>(link));
    return static_cast<E*>(link);
  }

  // Removes `e` if it is still queued (the side that fired it may have removed it already).
  void Remove(E* e) {
    WaitLink* link = e;
    if (!link->queued) return;
    (link->prev ? link->prev->next : head_) = link->next;
    (link->next ? link->next->prev : tail_) = link->prev;
    link->prev = link->next = nullptr;
    link->queued = false;
  }

 private:
  WaitLink* head_ = nullptr;
  WaitLink* tail_ = nullptr;
};

}  // namespace qv::detail
