#pragma once
// EventOutbox: hands the decoding handlers' query events to the event queue in small batches.
//
// A consumer blocked on the queue is woken by every event sent to it, which costs the capture thread
// a system call and, on a busy machine, its processor for a while. The handlers put their events here
// instead (a short lock, no wake-up of anyone while a batch is open) and a task of the outbox moves
// them to the queue `window` after the first event of a batch arrived, so a consumer wakes once per
// batch. Flush moves them at once (the handlers do so when the last of them goes, so that nothing
// waits once the capture is over).
//
// Sends to the queue never wait: an event that finds the queue full, or the outbox holding as many
// events as the queue can, is dropped and counted, and a flush logs the drops as a warning at most
// once every kDropLogEvery. Any thread may call Put and Flush.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/signal.h"
#include "es/decode_counters.h"
#include "es/es_connection_state.h"
#include "query/query_event.h"

namespace qv::es {

inline constexpr std::chrono::minutes kDropLogEvery{1};

class EventOutbox {
 public:
  // Starts the outbox's task ("es-event-outbox").
  EventOutbox(std::shared_ptr<QueryEventQueue> events, std::shared_ptr<DecodeCounters> counters,
              std::chrono::nanoseconds window);
  // Stops the task and flushes what is left.
  ~EventOutbox();
  EventOutbox(const EventOutbox&) = delete;
  EventOutbox& operator=(const EventOutbox&) = delete;

  void Put(std::shared_ptr<query::QueryEvent> event);
  void Flush();

 private:
  void run();

  const std::shared_ptr<QueryEventQueue> events_;
  const std::shared_ptr<DecodeCounters> counters_;
  const std::chrono::nanoseconds window_;
  const std::size_t max_;  // the queue's capacity

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<query::QueryEvent>> open_;  // the batch being filled; guarded by mu_
  bool stop_ = false;                                     // guarded by mu_

  std::mutex flushMu_;                                       // one flush at a time; taken before mu_
  std::vector<std::shared_ptr<query::QueryEvent>> sending_;  // guarded by flushMu_

  std::atomic<std::uint64_t> unlogged_{0};                        // drops since the last warning
  std::optional<std::chrono::steady_clock::time_point> lastLog_;  // guarded by flushMu_

  std::shared_ptr<Signal> done_;
};

}  // namespace qv::es
