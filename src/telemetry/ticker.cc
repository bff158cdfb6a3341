#include "telemetry/ticker.h"

#include <utility>

#include "base/panic.h"
#include "base/select.h"
#include "base/task.h"

namespace qv::telemetry {

using std::chrono::nanoseconds;

std::shared_ptr<Ticker> Ticker::New(nanoseconds period, nanoseconds offset, Clock& clock) {
  if (period.count() <= 0) ThrowPanic("non-positive period for the ticker");
  auto ticker = std::make_shared<Ticker>(Key{}, period, offset, clock);
  // The task holds no reference: the destructor stops it and waits for it.
  auto done = Go("Ticker", [raw = ticker.get()] { raw->run(); });
  std::lock_guard lock(ticker->mu_);
  ticker->tasks_done_.push_back(std::move(done));
  return ticker;
}

Ticker::Ticker(Key, nanoseconds period, nanoseconds offset, Clock& clock)
    : period_(period), offset_(offset), clock_(clock) {}

Ticker::~Ticker() {
  Stop();
  std::vector<std::shared_ptr<Signal>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_done_);
  }
  for (const auto& done : tasks) done->Wait();
}

void Ticker::run() {
  const bool aligned = offset_.count() >= 0;
  // Due times are kept on the monotonic scale, so a step of the wall clock cannot bunch up ticks.
  Clock::MonoTime next = clock_.Monotonic();
  if (aligned) {
    const std::int64_t p = period_.count();
    const std::int64_t off = offset_.count();
    const std::int64_t now = std::chrono::duration_cast<nanoseconds>(clock_.Now().time_since_epoch()).count();
    const std::int64_t c = (now % p + p) % p;
    const nanoseconds wait(c == off ? 0 : c < off ? off - c : p + off - c);
    next += wait;
    if (wait.count() > 0) {
      // Stop cuts the wait short: the queues are closed without waiting for an instant that will not tick.
      auto sleep = clock_.NewTimer(wait);
      Select().Recv(sleep->C()).OnSignal(*stop_ch_).Run();
    }
  }
  next += period_;

  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(mu_);
    if (stop_ch_closed_) {
      closeOpenQueuesLocked();
      return;
    }
    // The aligned instant is itself a tick. The timer is armed after that delivery, so anyone who sees
    // it armed knows the pass is over.
    if (aligned) deliverLocked(clock_.Now());
    timer = clock_.NewTimer(next - clock_.Monotonic());
    timer_ = timer.get();
  }

  for (;;) {
    std::optional<TickTime> fired;
    Select().Recv(timer->C(), [&](std::optional<TickTime> t) { fired = t; }).OnSignal(*stop_ch_).Run();
    std::lock_guard lock(mu_);
    // A timer that fired together with Stop delivers nothing: no tick after Stop.
    if (stop_ch_closed_) {
      timer_ = nullptr;
      closeOpenQueuesLocked();
      return;
    }
    if (fired) deliverLocked(*fired);
    // One-shot re-arming keeps the next due time on the grid of the first one; periods already over
    // (a late wake-up) are skipped rather than made up.
    next += period_;
    const Clock::MonoTime now = clock_.Monotonic();
    if (next <= now) next += period_ * ((now - next) / period_ + 1);
    timer->Reset(next - now);
  }
}

void Ticker::deliverLocked(TickTime tick) {
  for (auto& entry : subscribers_) {
    Subscriber& s = *entry.second;
    if (!s.started_ || s.ch_closed_) continue;
    if (s.ticks_to_skip_ != 0) {
      --s.ticks_to_skip_;
      continue;
    }
    s.ticks_to_skip_ = s.period_ - 1;
    if (s.ch_->TryRecv()) {
      ++s.dropped_;
      ++dropped_;
      // A run of lost ticks counts as one lost outcome: the rule judges how often a reader falls
      // behind, not how long it stays behind.
      if (s.success_pct_ && !s.last_tick_lost_) {
        s.last_tick_lost_ = true;
        const bool full = s.success_pct_->samples == MovingAverage::kMaxSamples;
        s.success_pct_->Record(false);
        if (full && s.success_pct_->PercentSuccess() < s.min_success_pct_) {
          s.nuked_by_lost_ticks_ = true;
          s.closeLocked();
          continue;
        }
      }
    } else if (s.success_pct_) {
      s.last_tick_lost_ = false;
      s.success_pct_->Record(true);
    }
    // The slot is free now, so this never fails.
    s.ch_->TrySend(tick);
  }
}

void Ticker::closeOpenQueuesLocked() {
  for (auto& entry : subscribers_) entry.second->closeLocked();
}

void Ticker::raiseFinishIfDoneLocked() {
  if (stop_ch_closed_ && !finish_ch_closed_ && subscribers_.empty()) {
    finish_ch_closed_ = true;
    finish_ch_->Close();
  }
}

std::int64_t Ticker::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::map<std::string, std::int64_t> Ticker::DroppedDetails() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::int64_t> details;
  for (const auto& [name, s] : subscribers_) details[name] = s->dropped_;
  details["ticker"] = dropped_;
  return details;
}

std::shared_ptr<Subscriber> Ticker::Subscribe(const std::string& name) { return subscribe(name, false); }

std::shared_ptr<Subscriber> Ticker::DrySubscribe(const std::string& name) { return subscribe(name, true); }

std::shared_ptr<Subscriber> Ticker::subscribe(const std::string& name, bool dry) {
  std::shared_ptr<Subscriber> replaced;  // released after the lock
  std::lock_guard lock(mu_);
  std::int64_t inherited = 0;
  if (auto it = subscribers_.find(name); it != subscribers_.end()) {
    replaced = it->second;
    inherited = replaced->dropped_;
    replaced->closeLocked();
    replaced->unsubscribed_ = true;
  }
  auto s = std::make_shared<Subscriber>(Subscriber::Key{}, shared_from_this(), name, inherited);
  if (stop_ch_closed_ || dry) s->closeLocked();
  subscribers_[name] = s;
  return s;
}

bool Ticker::IsSubscribed(const std::string& name) const {
  std::lock_guard lock(mu_);
  return subscribers_.contains(name);
}

void Ticker::Stop() {
  std::lock_guard lock(mu_);
  if (stop_ch_closed_) return;
  stop_ch_closed_ = true;
  stop_ch_->Close();
  if (timer_) {
    timer_->Stop();
    timer_ = nullptr;
  }
  raiseFinishIfDoneLocked();
}

bool Ticker::Stopped() const {
  std::lock_guard lock(mu_);
  return stop_ch_closed_;
}

std::shared_ptr<Ticker> Ticker::WithContext(std::shared_ptr<CancelToken> token) {
  auto done = Go("Ticker.WithContext", [this, token = std::move(token)] {
    bool cancelled = false;
    Select().OnSignal(token->Done(), [&] { cancelled = true; }).OnSignal(*stop_ch_).Run();
    if (cancelled) Stop();
  });
  std::lock_guard lock(mu_);
  tasks_done_.push_back(std::move(done));
  return shared_from_this();
}

// ---- Subscriber

Subscriber::Subscriber(Key, std::shared_ptr<Ticker> owner, std::string name, std::int64_t dropped)
    : owner_(std::move(owner)), name_(std::move(name)), dropped_(dropped) {}

void Subscriber::closeLocked() {
  if (ch_closed_) return;
  ch_closed_ = true;
  ch_->Close();
}

std::shared_ptr<TickChan> Subscriber::C() {
  std::lock_guard lock(owner_->mu_);
  started_ = true;
  return ch_;
}

void Subscriber::Nuke() {
  std::lock_guard lock(owner_->mu_);
  closeLocked();
}

void Subscriber::NukeOnDroppedRate(int pct) {
  std::lock_guard lock(owner_->mu_);
  if (pct >= 1 && pct <= 99) {
    min_success_pct_ = 100 - pct;
    success_pct_.emplace();
  } else {
    min_success_pct_ = 0;
    success_pct_.reset();
  }
  last_tick_lost_ = false;
}

bool Subscriber::NukedByDroppedRate() const {
  std::lock_guard lock(owner_->mu_);
  return nuked_by_lost_ticks_;
}

void Subscriber::SetPeriod(int period, int phase) {
  std::lock_guard lock(owner_->mu_);
  bool changed = true;
  if (period < 1) {
    period_ = 0;
    ticks_to_skip_ = -1;
  } else {
    changed = period != period_;
    period_ = period;
    ticks_to_skip_ = phase >= 0 && phase < period ? period - phase - 1 : 0;
  }
  // The pending tick belongs to the old schedule; it stands for one of the ticks still to skip.
  if (changed && started_ && !ch_closed_ && ch_->TryRecv() && ticks_to_skip_ > 0) --ticks_to_skip_;
}

void Subscriber::Unsubscribe() {
  std::shared_ptr<Subscriber> entry;  // the map's reference, released after the lock
  std::lock_guard lock(owner_->mu_);
  if (!unsubscribed_) {
    unsubscribed_ = true;
    auto it = owner_->subscribers_.find(name_);
    entry = std::move(it->second);
    owner_->subscribers_.erase(it);
  }
  closeLocked();
  owner_->raiseFinishIfDoneLocked();
}

}  // namespace qv::telemetry
