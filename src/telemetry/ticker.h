#pragma once
// The multi-rate ticker: one wall-clock-aligned time base whose ticks fan out to named subscribers.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/signal.h"
#include "telemetry/moving_average.h"

namespace qv::telemetry {

// A tick: the wall-clock time at which it fired.
using TickTime = Clock::WallTime;
using TickChan = Chan<TickTime>;

class Subscriber;

// Fires every `period`, aligned to the wall clock, and hands each tick to every started subscriber
// through the subscriber's one-slot queue. A subscriber that has not read its previous tick gets the
// newer one in its place and the stale one is counted as dropped, so no subscriber ever slows the
// ticker or another subscriber.
//
// Shutdown: Stop closes StopCh, and the tick task then closes every subscriber's queue; subscribers
// stay registered until they Unsubscribe, and FinishCh closes once the ticker is stopped and the last
// one has left.
//
// Lifetime: held by std::shared_ptr. Every subscriber keeps its ticker alive, so a ticker lives until
// its holders have dropped it and every subscriber has been unsubscribed and released. The destructor
// stops the ticker and waits for its tasks.
//
// Threads: every operation may be called from any thread. One mutex, mu_, guards every field of the
// ticker and of all its subscribers; a delivery pass holds it throughout and never waits inside it.
class Ticker : public std::enable_shared_from_this<Ticker> {
  struct Key {};

 public:
  // Starts the tick task and returns at once. With `offset` >= 0 the first tick falls on the next
  // instant whose Unix time in nanoseconds is congruent to `offset` modulo `period` (an offset equal
  // to the period: the next whole multiple of it; several periods: that many periods later), and that
  // instant is itself a tick; the timer ticks follow every period. With `offset` < 0 there is no
  // alignment: the first tick comes one period after the start. `period` must be positive (else
  // qv::Panic). `clock` must outlive the ticker.
  static std::shared_ptr<Ticker> New(std::chrono::nanoseconds period, std::chrono::nanoseconds offset,
                                     Clock& clock = Clock::Real());

  Ticker(Key, std::chrono::nanoseconds period, std::chrono::nanoseconds offset, Clock& clock);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Ticks dropped for all subscribers since creation; never decreases.
  std::int64_t Dropped() const;
  // A fresh map: every registered subscriber's name with its drop count, then "ticker" with the total
  // (written last, so it hides a subscriber of that name).
  std::map<std::string, std::int64_t> DroppedDetails() const;
  // As Subscribe, but the queue is closed at once: the subscriber never receives a tick, yet holds up
  // the finish signal until it unsubscribes.
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name);
  // Closed once the ticker is stopped and no subscriber remains registered. Only the ticker closes
  // it (as StopCh); callers only wait on it.
  std::shared_ptr<Signal> FinishCh() const { return finish_ch_; }
  // Whether a subscriber of that name is registered (dry, closed and not-yet-started ones included).
  bool IsSubscribed(const std::string& name) const;
  // Stops ticking for good. Safe to call any number of times.
  void Stop();
  // Closed by the first Stop.
  std::shared_ptr<Signal> StopCh() const { return stop_ch_; }
  bool Stopped() const;
  // Registers a new subscriber under `name`. A subscriber already registered under it is replaced: its
  // queue is closed, its drop count passes to the new one, and its own later Unsubscribe leaves the
  // new one registered. After Stop the new subscriber's queue is closed at once.
  std::shared_ptr<Subscriber> Subscribe(const std::string& name);
  // Starts a watch task that calls Stop when `token` is cancelled; it ends also when the ticker stops.
  // Returns this ticker.
  std::shared_ptr<Ticker> WithContext(std::shared_ptr<CancelToken> token);

 private:
  friend class Subscriber;

  std::shared_ptr<Subscriber> subscribe(const std::string& name, bool dry);
  void run();
  void deliverLocked(TickTime tick);
  void closeOpenQueuesLocked();
  void raiseFinishIfDoneLocked();

  const std::chrono::nanoseconds period_;
  const std::chrono::nanoseconds offset_;
  Clock& clock_;
  const std::shared_ptr<Signal> stop_ch_ = MakeSignal();
  const std::shared_ptr<Signal> finish_ch_ = MakeSignal();

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Subscriber>> subscribers_;  // guarded by mu_
  // The underlying periodic timer, from the end of the alignment until Stop; owned by the tick task.
  Timer* timer_ = nullptr;                           // guarded by mu_
  bool stop_ch_closed_ = false;                      // guarded by mu_
  bool finish_ch_closed_ = false;                    // guarded by mu_
  std::int64_t dropped_ = 0;                         // guarded by mu_
  std::vector<std::shared_ptr<Signal>> tasks_done_;  // tick and watch tasks; guarded by mu_
};

// One named receiver of ticks, made by Ticker::Subscribe or DrySubscribe and shared by the ticker
// (while registered) and the task that subscribed. The contract of a periodic task: call C() once,
// do one pass of work per tick received, stop when the queue is closed, and Unsubscribe on every way
// out. Every operation but Name takes the owning ticker's mutex; any thread may call them.
class Subscriber {
  struct Key {};

 public:
  Subscriber(Key, std::shared_ptr<Ticker> owner, std::string name, std::int64_t dropped);
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Marks the subscriber started and returns its queue (capacity 1). Until the first call, ticks pass
  // it over: nothing is delivered and nothing is dropped.
  std::shared_ptr<TickChan> C();
  const std::string& Name() const { return name_; }
  // Closes the queue if it is still open; the subscriber stays registered until it unsubscribes.
  void Nuke();
  // `pct` from 1 to 99 closes the queue once fewer than 100 - pct percent of the last 32 deliveries
  // found the previous tick read (judged from the 32nd recorded outcome on, at a lost tick); any
  // other value switches the rule off. Either way the record starts afresh.
  void NukeOnDroppedRate(int pct);
  // Whether the drop-rate rule closed the queue.
  bool NukedByDroppedRate() const;
  // Receive every `period`-th tick. `phase` from 0 to period - 1 delivers after period - phase - 1
  // skipped ticks counted from now (period 4: phase 3 at the next tick, phase 0 at the fourth); any
  // other phase delivers at the next tick. A period below 1 pauses delivery until a later call. When
  // the period changes on a started, open subscriber, a pending unread tick is discarded (not counted
  // as dropped) and one tick fewer is skipped.
  void SetPeriod(int period, int phase);
  // Leaves the ticker and closes the queue. Safe to call any number of times; after a namesake has
  // replaced this subscriber, the namesake stays registered.
  void Unsubscribe();

 private:
  friend class Ticker;

  void closeLocked();

  const std::shared_ptr<TickChan> ch_ = MakeChan<TickTime>(1);
  const std::shared_ptr<Ticker> owner_;
  const std::string name_;
  // All below guarded by owner_->mu_.
  bool started_ = false;
  bool ch_closed_ = false;
  bool unsubscribed_ = false;  // the map entry under name_ is no longer ours
  bool nuked_by_lost_ticks_ = false;
  bool last_tick_lost_ = false;
  std::int64_t dropped_ = 0;
  std::int64_t period_ = 1;                   // 0: paused
  std::int64_t ticks_to_skip_ = 0;            // below 0 while paused
  int min_success_pct_ = 0;                   // 0: drop-rate rule off
  std::optional<MovingAverage> success_pct_;  // present while the rule is on
};

}  // namespace qv::telemetry
