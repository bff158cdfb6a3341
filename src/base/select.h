#pragma once
// Select: wait for the first of several channel operations, signals, a deadline, or none (default).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/signal.h"
#include "base/waiter.h"

namespace qv {

namespace detail {

// One case of a Select. Poll, Park and Unpark run with Mutex() held; Complete with no lock held.
class SelectCase {
 public:
  virtual ~SelectCase() = default;
  virtual std::mutex& Mutex() = 0;
  // Completes the operation now if it can (a receive on a closed queue completes, empty).
  virtual bool Poll() = 0;
  // Queues the case on its channel or signal, to be fired through `waiter` with `index`.
  virtual void Park(Waiter& waiter, int index) = 0;
  virtual void Unpark() = 0;
  // Runs the callback of the case that won.
  virtual void Complete() = 0;
};

template <typename T>
class ChanRecvCase final : public SelectCase {
 public:
  ChanRecvCase(Chan<T>& ch, std::function<void(std::optional<T>)> fn) : ch_(ch), fn_(std::move(fn)) {}
  std::mutex& Mutex() override { return ch_.mu_; }
  bool Poll() override { return ch_.recvLocked(value_); }
  void Park(Waiter& waiter, int index) override {
    entry_.waiter = &waiter;
    entry_.index = index;
    ch_.recvq_.PushBack(&entry_);
  }
  void Unpark() override { ch_.recvq_.Remove(&entry_); }
  void Complete() override {
    if (fn_) fn_(std::move(value_));
  }

 private:
  Chan<T>& ch_;
  std::function<void(std::optional<T>)> fn_;
  std::optional<T> value_;
  typename Chan<T>::RecvEntry entry_{nullptr, 0, &value_};
};

template <typename T>
class ChanSendCase final : public SelectCase {
 public:
  ChanSendCase(Chan<T>& ch, T value, std::function<void()> fn)
      : ch_(ch), value_(std::move(value)), fn_(std::move(fn)) {}
  std::mutex& Mutex() override { return ch_.mu_; }
  bool Poll() override { return ch_.sendLocked(value_); }
  void Park(Waiter& waiter, int index) override {
    entry_.waiter = &waiter;
    entry_.index = index;
    ch_.sendq_.PushBack(&entry_);
  }
  void Unpark() override { ch_.sendq_.Remove(&entry_); }
  void Complete() override {
    if (entry_.closed) ThrowPanic("send on closed channel");
    if (fn_) fn_();
  }

 private:
  Chan<T>& ch_;
  T value_;
  std::function<void()> fn_;
  typename Chan<T>::SendEntry entry_{nullptr, 0, &value_};
};

class SignalCase final : public SelectCase {
 public:
  SignalCase(Signal& sig, std::function<void()> fn) : sig_(sig), fn_(std::move(fn)) {}
  std::mutex& Mutex() override { return sig_.mu_; }
  bool Poll() override { return sig_.Closed(); }
  void Park(Waiter& waiter, int index) override {
    entry_.waiter = &waiter;
    entry_.index = index;
    sig_.waiters_.PushBack(&entry_);
  }
  void Unpark() override { sig_.waiters_.Remove(&entry_); }
  void Complete() override {
    if (fn_) fn_();
  }

 private:
  Signal& sig_;
  std::function<void()> fn_;
  Signal::Entry entry_{nullptr, 0};
};

}  // namespace detail

// Waits for the first of several cases, runs its callback, and returns its index (cases are numbered
// 0, 1, ... in the order they were added, Timeout and Default included):
//
//   int fired = Select()
//       .Recv(events, [&](std::optional<Event> e) { if (!e) closed = true; else handle(*e); })
//       .Send(out, sample, [&] { ++sent; })
//       .OnSignal(*stop)
//       .Timeout(200ms)
//       .Run();
//
// Exactly one case fires. When several are ready at once, one is chosen uniformly at random. A
// receive case on a closed, drained queue is ready and gets std::nullopt. A send case on a closed
// queue panics ("send on closed channel"), as Send does. With Default, Run never blocks: the default
// fires when no other case is ready. Without Default, Run blocks until a case is ready or the
// Timeout/Deadline passes (real time; for time through a Clock, add a Recv case on a timer's C()).
// A Select with no case at all panics instead of blocking forever.
//
// Callbacks run on the calling thread after every lock is released; they may use the same channels.
// The channels and signals must stay alive until Run returns. A Select is run once.
class Select {
 public:
  Select() {
    cases_.reserve(4);
    case_index_.reserve(4);
  }
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <typename T>
  Select& Recv(Chan<T>& ch, std::type_identity_t<std::function<void(std::optional<T>)>> fn = nullptr) {
    return add(std::make_unique<detail::ChanRecvCase<T>>(ch, std::move(fn)));
  }
  template <typename T>
  Select& Recv(const std::shared_ptr<Chan<T>>& ch,
               std::type_identity_t<std::function<void(std::optional<T>)>> fn = nullptr) {
    return Recv(*ch, std::move(fn));
  }

  // Sends `value` if this case wins; otherwise the value is dropped with the Select.
  template <typename T>
  Select& Send(Chan<T>& ch, std::type_identity_t<T> value, std::function<void()> fn = nullptr) {
    return add(std::make_unique<detail::ChanSendCase<T>>(ch, std::move(value), std::move(fn)));
  }
  template <typename T>
  Select& Send(const std::shared_ptr<Chan<T>>& ch, std::type_identity_t<T> value,
               std::function<void()> fn = nullptr) {
    return Send(*ch, std::move(value), std::move(fn));
  }

  // Fires once `sig` is closed.
  Select& OnSignal(Signal& sig, std::function<void()> fn = nullptr) {
    return add(std::make_unique<detail::SignalCase>(sig, std::move(fn)));
  }
  Select& OnSignal(const std::shared_ptr<Signal>& sig, std::function<void()> fn = nullptr) {
    return OnSignal(*sig, std::move(fn));
  }

  // Fires when nothing else did within `d` of Run starting (at most one Timeout or Deadline).
  Select& Timeout(std::chrono::nanoseconds d, std::function<void()> fn = nullptr);
  // Fires when nothing else did by `deadline`.
  Select& Deadline(std::chrono::steady_clock::time_point deadline, std::function<void()> fn = nullptr);
  // Fires at once when no other case is ready.
  Select& Default(std::function<void()> fn = nullptr);

  int Run();

 private:
  Select& add(std::unique_ptr<detail::SelectCase> c);
  int nextIndex() const;

  std::vector<std::unique_ptr<detail::SelectCase>> cases_;
  std::vector<int> case_index_;  // the Run result of each entry of cases_
  int timeout_index_ = -1;
  std::optional<std::chrono::nanoseconds> timeout_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::function<void()> timeout_fn_;
  int default_index_ = -1;
  std::function<void()> default_fn_;
  bool ran_ = false;
};

}  // namespace qv
