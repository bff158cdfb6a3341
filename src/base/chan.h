#pragma once
// Chan<T>: a bounded multi-producer multi-consumer queue with the semantics of a Go channel.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/panic.h"
#include "base/waiter.h"

namespace qv {

namespace detail {
template <typename T>
class ChanRecvCase;
template <typename T>
class ChanSendCase;
}  // namespace detail

// A bounded queue shared between tasks (hold it by std::shared_ptr, see MakeChan).
//
// - Capacity 0 is a hand-off: Send returns only once a receiver has taken the value.
// - Send blocks while the queue is full; Recv blocks while it is empty and open.
// - Close ends the queue: receivers drain what is buffered, then Recv returns std::nullopt at once.
// - Sending on a closed queue, or closing it twice, is a bug: both throw qv::Panic ("send on closed
//   channel", "close of closed channel"), also for a Send blocked when Close happens.
// - Blocked senders and receivers are served in arrival order.
// Every operation may be called from any thread. All fields are guarded by mu_.
template <typename T>
class Chan {
 public:
  explicit Chan(std::size_t capacity)
      : cap_(capacity), ring_(capacity ? std::make_unique<std::optional<T>[]>(capacity) : nullptr) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is buffered or taken by a receiver.
  void Send(T value) {
    std::unique_lock lock(mu_);
    if (sendLocked(value)) return;
    detail::Waiter waiter;
    SendEntry entry(&waiter, 0, &value);
    sendq_.PushBack(&entry);
    lock.unlock();
    waiter.Wait();
    if (entry.closed) ThrowPanic("send on closed channel");
  }

  // Sends without blocking; returns false (and leaves `value` untouched) when there is no room and
  // no waiting receiver.
  bool TrySend(T&& value) {
    std::lock_guard lock(mu_);
    return sendLocked(value);
  }
  bool TrySend(const T& value) {
    T copy(value);
    return TrySend(std::move(copy));
  }

  // Blocks until a value arrives; std::nullopt once the queue is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    std::optional<T> out;
    if (recvLocked(out)) return out;
    detail::Waiter waiter;
    RecvEntry entry(&waiter, 0, &out);
    recvq_.PushBack(&entry);
    lock.unlock();
    waiter.Wait();
    return out;
  }

  // A value if one is ready now; std::nullopt when the queue is empty (open or closed).
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    std::optional<T> out;
    recvLocked(out);
    return out;
  }

  // Wakes every blocked receiver (they get std::nullopt once drained) and every blocked sender (they
  // panic). Closing twice panics.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) ThrowPanic("close of closed channel");
    closed_ = true;
    while (RecvEntry* r = recvq_.PopFront()) r->waiter->Fire(r->index, [] {});
    while (SendEntry* s = sendq_.PopFront()) s->waiter->Fire(s->index, [s] { s->closed = true; });
  }

  // Values buffered now.
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::size_t Cap() const { return cap_; }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  template <typename>
  friend class detail::ChanRecvCase;
  template <typename>
  friend class detail::ChanSendCase;

  // A blocked Recv or Select receive case; `slot` stays empty when the queue closes.
  struct RecvEntry : detail::WaitLink {
    RecvEntry(detail::Waiter* w, int i, std::optional<T>* s) : waiter(w), index(i), slot(s) {}
    detail::Waiter* waiter;
    int index;
    std::optional<T>* slot;
  };
  // A blocked Send or Select send case; `closed` is set when the queue closes under it.
  struct SendEntry : detail::WaitLink {
    SendEntry(detail::Waiter* w, int i, T* v) : waiter(w), index(i), value(v) {}
    detail::Waiter* waiter;
    int index;
    T* value;
    bool closed = false;
  };

  // Under mu_. Takes one value into `out` if one is ready; true when the receive is complete (a value
  // was taken, or the queue is closed and drained and `out` stays empty).
  bool recvLocked(std::optional<T>& out) {
    if (count_ > 0) {
      out.emplace(std::move(*ring_[head_]));
      ring_[head_].reset();
      head_ = (head_ + 1) % cap_;
      --count_;
      // The freed slot goes to the oldest blocked sender, so FIFO order holds across the buffer.
      while (SendEntry* s = sendq_.PopFront()) {
        if (s->waiter->Fire(s->index, [&] { pushLocked(std::move(*s->value)); })) break;
      }
      return true;
    }
    while (SendEntry* s = sendq_.PopFront()) {
      if (s->waiter->Fire(s->index, [&] { out.emplace(std::move(*s->value)); })) return true;
    }
    return closed_;
  }

  // Under mu_. Hands `value` to the oldest blocked receiver or buffers it; true when sent (`value` was
  // moved from), false when the sender must wait. Panics on a closed queue.
  bool sendLocked(T& value) {
    if (closed_) ThrowPanic("send on closed channel");
    // Entries whose waiter another case already fired are stale: Fire refuses them and they are dropped.
    while (RecvEntry* r = recvq_.PopFront()) {
      if (r->waiter->Fire(r->index, [&] { r->slot->emplace(std::move(value)); })) return true;
    }
    if (count_ < cap_) {
      pushLocked(std::move(value));
      return true;
    }
    return false;
  }

  void pushLocked(T&& value) {
    ring_[(head_ + count_) % cap_].emplace(std::move(value));
    ++count_;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::unique_ptr<std::optional<T>[]> ring_;  // cap_ slots; count_ values from head_ on
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  detail::WaitQueue<RecvEntry> recvq_;  // only while nothing is buffered
  detail::WaitQueue<SendEntry> sendq_;  // only while the buffer is full
};

template <typename T>
std::shared_ptr<Chan<T>> MakeChan(std::size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}

}  // namespace qv
