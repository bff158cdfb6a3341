#include "es/event_outbox.h"

#include "base/panic.h"
#include "base/task.h"
#include "log/log.h"

namespace qv::es {

EventOutbox::EventOutbox(std::shared_ptr<QueryEventQueue> events, std::shared_ptr<DecodeCounters> counters,
                         std::chrono::nanoseconds window)
    : events_(std::move(events)), counters_(std::move(counters)), window_(window), max_(events_->Cap()) {
  open_.reserve(64);
  sending_.reserve(64);
  done_ = Go("es-event-outbox", [this] { run(); });
}

EventOutbox::~EventOutbox() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  done_->Wait();
  Flush();
}

void EventOutbox::Put(std::shared_ptr<query::QueryEvent> event) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (open_.size() >= max_) {
      counters_->AddDropped();
      unlogged_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    first = open_.empty();
    open_.push_back(std::move(event));
  }
  // Only the first event of a batch wakes the task; the others join the open batch.
  if (first) cv_.notify_one();
}

void EventOutbox::Flush() {
  std::lock_guard flushLock(flushMu_);
  {
    std::lock_guard lock(mu_);
    if (open_.empty()) return;
    open_.swap(sending_);
  }
  for (auto& ev : sending_) {
    bool queued = false;
    try {
      queued = events_->TrySend(std::move(ev));
    } catch (const Panic&) {
      // The queue was closed at shutdown while a connection was still finishing.
    }
    if (!queued) {
      counters_->AddDropped();
      unlogged_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  sending_.clear();
  if (unlogged_.load(std::memory_order_relaxed) == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (lastLog_ && now - *lastLog_ < kDropLogEvery) return;
  log::Warnf("%d query events dropped: the query-event queue was full (dropped since the last such line)",
             unlogged_.exchange(0, std::memory_order_relaxed));
  lastLog_ = now;
}

void EventOutbox::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !open_.empty(); });
    if (stop_) return;
    // The batch stays open for the window, then goes out whole.
    cv_.wait_for(lock, window_, [this] { return stop_; });
    lock.unlock();
    Flush();
    lock.lock();
  }
}

}  // namespace qv::es
