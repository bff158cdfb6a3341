/*
 * Writes decoded exchanges as JSON lines without ever blocking the producer. Open picks the sink
 * (write(2) to standard output for "-", otherwise a rotating log file), and the constructor starts
 * the "event-log" task, which runs run(). Offer puts events on a bounded channel without waiting;
 * run takes them off in batches, formats each with EventLine and writes each batch in one call.
 * Close marks the log closed, closes the channel and waits for the task, so events already queued
 * are written before it returns; the destructor calls it. written_ and dropped_ are relaxed atomic
 * counts that any thread may read.
 */
#include "export/event_log.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/task.h"
#include "export/event_line.h"
#include "log/log.h"
#include "log/logfile.h"

namespace qv::exporter {

namespace {

// Lines gathered into one write.
constexpr std::size_t kBatchEvents = 256;
// A batch ends at 256 lines or once it has reached 256 KiB. The size is checked before each line
// is added, so a batch can go past the byte bound by one line.
constexpr std::size_t kBatchBytes = 256 * 1024;
// The shortest gap between two warnings about failed writes.
constexpr auto kWarnEvery = std::chrono::minutes(1);

// Standard output, written with write(2) to the end (a pipe may take a batch in parts).
class StdoutSink final : public log::Sink {
 public:
  Error Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
      // Interrupted by a signal before anything was written, so the write is tried again.
      if (n < 0 && errno == EINTR) continue;
      // Both a failure and a write of 0 bytes end the loop with an error, so a stuck output cannot
      // spin here.
      if (n <= 0) return Error::New(std::string("write to standard output: ") + std::strerror(errno));
      // After a short write, the rest of the data is written on the next pass.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Error();
  }
};

}  // namespace

Result<std::unique_ptr<EventLog>> EventLog::Open(const EventLogOptions& opts) {
  std::unique_ptr<log::Sink> out;
  if (opts.path == "-") {
    out = std::make_unique<StdoutSink>();
  } else {
    log::logfile::Options lf;
    lf.MaxSize = opts.maxSizeBytes;
    lf.MaxBackups = opts.maxBackups;
    auto opened = log::logfile::logFileWriter::Open(opts.path, lf);
    // The error is wrapped with the option name and the path, so it says which output failed.
    if (!opened.ok()) return {nullptr, Error::Wrap(opened.err, "events-out " + opts.path)};
    out = std::move(opened.value);
  }
  return {std::unique_ptr<EventLog>(new EventLog(std::move(out), opts)), Error()};
}

EventLog::EventLog(std::unique_ptr<log::Sink> out, const EventLogOptions& opts)
    : out_(std::move(out)),
      includeBody_(opts.includeBody),
      queue_(
          MakeChan<std::shared_ptr<const query::QueryEvent>>(std::max<std::size_t>(opts.queueCapacity, 1))) {
  // The task starts in the constructor body, after every member it reads has been set.
  done_ = Go("event-log", [this] { run(); });
}

EventLog::~EventLog() { Close(); }

void EventLog::Offer(std::shared_ptr<const query::QueryEvent> e) {
  // Events offered after Close are counted as dropped, just like those that find the queue full.
  if (closed_.load(std::memory_order_relaxed) || !queue_->TrySend(std::move(e))) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

void EventLog::Close() {
  // exchange lets only the first caller close the channel and wait; later calls, including the
  // destructor's, return at once.
  if (closed_.exchange(true)) return;
  queue_->Close();
  done_->Wait();
}

void EventLog::run() {
  // A closed pipe on standard output must fail the write, not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // SIGPIPE is blocked only on this task's thread, since the mask is per thread.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  std::string batch;
  std::chrono::steady_clock::time_point lastWarn{};
  std::uint64_t unreported = 0;
  // Recv blocks until an event arrives. It returns an empty optional once the channel is closed
  // and drained, which ends the loop.
  while (std::optional<std::shared_ptr<const query::QueryEvent>> first = queue_->Recv()) {
    batch.clear();
    std::size_t n = 0;
    batch += EventLine(**first, includeBody_);
    ++n;
    // Only events already queued are added, without waiting. A quiet log therefore writes each
    // event promptly, and a busy one writes in bulk.
    while (n < kBatchEvents && batch.size() < kBatchBytes) {
      std::optional<std::shared_ptr<const query::QueryEvent>> more = queue_->TryRecv();
      if (!more) break;
      batch += EventLine(**more, includeBody_);
      ++n;
    }
    // On failure the whole batch is lost and counted as dropped.
    if (Error err = out_->Write(batch)) {
      dropped_.fetch_add(n, std::memory_order_relaxed);
      unreported += n;
      const auto now = std::chrono::steady_clock::now();
      // The first failure warns at once, because lastWarn still holds its zero value; later ones
      // warn only after a minute has passed. Each warning counts every loss since the last one.
      // For failures at 0 s, 20 s and 70 s, warnings come at 0 s and at 70 s, and the second one
      // counts both the 20 s and the 70 s batches.
      if (lastWarn == std::chrono::steady_clock::time_point{} || now - lastWarn >= kWarnEvery) {
        log::Warnf("event log: %d events dropped: %s", unreported, err);
        lastWarn = now;
        unreported = 0;
      }
      continue;
    }
    written_.fetch_add(n, std::memory_order_relaxed);
  }
  // A SIGPIPE left pending by a failed write is taken here, so it never reaches the process.
  timespec zero{};
  // With a zero timeout, sigtimedwait returns at once. The loop consumes pending SIGPIPE signals
  // until there are none left.
  while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
  }
}

}  // namespace qv::exporter
