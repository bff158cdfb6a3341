#pragma once
// Mailbox<T>: a bounded queue of messages consumed serially on a WorkerPool. It is the shape of a
// task that owns some state and reacts to messages and timers, without owning a thread.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tcp/worker_pool.h"

namespace qv::tcp {

// Messages reach Receive one at a time, in sending order, on a worker of the pool; Receive and Woken
// never run concurrently for one mailbox, and each call happens-after the previous one, so the
// consumer's state needs no lock of its own.
//
// Send blocks while `capacity` messages wait. Wake asks for a call of Woken (a timer fired); messages
// that are waiting are delivered first. Close ends the mailbox: pending messages are dropped, blocked
// and later senders get false.
//
// Create it with std::make_shared (the pool holds it while it is scheduled). Any thread may call
// Send, Wake and Close. mu_ guards every field below it.
template <typename T>
class Mailbox : public Job, public std::enable_shared_from_this<Mailbox<T>> {
 public:
  Mailbox(std::shared_ptr<WorkerPool> pool, std::size_t capacity)
      : pool_(std::move(pool)), capacity_(capacity == 0 ? 1 : capacity) {}

  // Queues `msg`, waiting while the mailbox is full. False when the mailbox is closed (before or
  // during the wait); `msg` is then dropped.
  bool Send(T msg) {
    std::unique_lock lock(mu_);
    space_cv_.wait(lock, [&] { return count_ < capacity_ || closed_; });
    if (closed_) return false;
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()] = std::move(msg);
    ++count_;
    scheduleLocked(lock);
    return true;
  }

  // Asks for a call of Woken once the messages queued now are delivered. Ignored once closed.
  void Wake() {
    std::unique_lock lock(mu_);
    if (closed_) return;
    woken_ = true;
    scheduleLocked(lock);
  }

  // Drops pending messages and refuses further ones. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (std::size_t i = 0; i < count_; ++i) slots_[(head_ + i) % slots_.size()] = T{};
    count_ = 0;
    woken_ = false;
    space_cv_.notify_all();
  }

  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 protected:
  // Consumer hooks, on a worker thread.
  virtual void Receive(T& msg) = 0;
  virtual void Woken() = 0;

 private:
  static constexpr int kBatch = 32;  // messages per turn, so one busy mailbox cannot hold a worker

  void Run() final {
    std::unique_lock lock(mu_);
    for (int i = 0; i < kBatch && count_ > 0; ++i) {
      T msg = std::move(slots_[head_]);
      slots_[head_] = T{};
      head_ = (head_ + 1) % slots_.size();
      --count_;
      space_cv_.notify_one();
      lock.unlock();
      Receive(msg);
      lock.lock();
    }
    if (count_ == 0 && woken_) {
      woken_ = false;
      lock.unlock();
      Woken();
      lock.lock();
    }
    if (count_ > 0 || woken_) {
      lock.unlock();
      pool_->Post(this->shared_from_this());
      return;
    }
    scheduled_ = false;
  }

  // Under mu_ (released on return): makes sure a turn is coming.
  void scheduleLocked(std::unique_lock<std::mutex>& lock) {
    bool post = !scheduled_;
    scheduled_ = true;
    lock.unlock();
    if (post) pool_->Post(this->shared_from_this());
  }

  // Under mu_: doubles the ring (up to the capacity), keeping the order of the waiting messages.
  void grow() {
    std::size_t size = slots_.empty() ? 4 : slots_.size() * 2;
    if (size > capacity_) size = capacity_;
    std::vector<T> bigger(size);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  const std::shared_ptr<WorkerPool> pool_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable space_cv_;  // a slot was freed, or the mailbox closed
  std::vector<T> slots_;              // ring, grown on demand up to capacity_
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  bool woken_ = false;
  bool scheduled_ = false;  // posted to the pool or running
};

}  // namespace qv::tcp
