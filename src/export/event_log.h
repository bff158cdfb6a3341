#pragma once
// EventLog: the JSON-lines log of decoded exchanges (option `events-out`), written by a task of its own.
//
// Offer never waits: the event goes on a bounded queue, and a full queue drops it. The task turns events
// into lines (event_line.h) and writes them in batches to the file, which rotates like the agent's log
// file (`events-max-size` MB, `events-max-backups` kept), or to standard output ("-"). A write that
// fails (a full disk, a closed pipe) loses its batch: the lines are counted as dropped and a warning is
// logged at most once a minute. Nothing here ever holds up the pipeline that offers the events.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/error.h"
#include "base/signal.h"
#include "log/sink.h"
#include "query/query_event.h"

namespace qv::exporter {

struct EventLogOptions {
  std::string path;               // "-": standard output
  std::int64_t maxSizeBytes = 0;  // 0: never rotate
  int maxBackups = 0;             // 0: keep every backup
  bool includeBody = false;       // option `events-include-body`
  std::size_t queueCapacity = 4096;
};

class EventLog {
 public:
  // Opens the output and starts the task ("event-log"). Fails when the file cannot be opened.
  static Result<std::unique_ptr<EventLog>> Open(const EventLogOptions& opts);
  // Writes what is queued and stops the task.
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Queues `e` for the log, or drops it when the queue is full. Any thread.
  void Offer(std::shared_ptr<const query::QueryEvent> e);

  // Events written, and events dropped (queue full or write failed). Any thread.
  std::uint64_t Written() const { return written_.load(std::memory_order_relaxed); }
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Stops taking events, writes what is queued and waits for the task. Idempotent.
  void Close();

 private:
  EventLog(std::unique_ptr<log::Sink> out, const EventLogOptions& opts);
  void run();

  const std::unique_ptr<log::Sink> out_;
  const bool includeBody_;
  const std::shared_ptr<Chan<std::shared_ptr<const query::QueryEvent>>> queue_;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::shared_ptr<Signal> done_;
  std::atomic<bool> closed_{false};
};

}  // namespace qv::exporter
