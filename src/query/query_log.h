#pragma once
// The query log (option query-log): a CSV file with one row per query family the digest queue accepts
// as new, written through a buffer that a ticker-driven task flushes once a second.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "query/query_event.h"

namespace qv::query {

// The ticker subscriber of the flushing task.
inline constexpr const char* kQueryLogSubscriber = "CsvWriter";
// The buffer size used when query-log-buffer-size is below 1.
inline constexpr int kDefaultQueryLogBuffer = 4096;

// Appends one CSV record to `out`: the fields separated by ',' and ended by "\n". A field is quoted
// (with '"' doubled inside) when it contains ',', '"', '\r' or '\n', begins with a white-space
// character, or is exactly "\.". Empty fields are never quoted.
void AppendCsvRecord(std::string& out, std::span<const std::string_view> fields);

// The open query-log file and its buffer. One lock guards both, so a row written by the sampling task
// and a flush by the flushing task never overlap; every operation may be called from any thread.
class QueryLog {
  struct Key {};

 public:
  // Opens `path` for appending (created with permission bits 0640 when missing) with a buffer of
  // `bufferSize` bytes (kDefaultQueryLogBuffer when below 1). A link, a file of another user or a folder
  // others may change is refused with an error that Is() host::ErrUntrustedPath.
  static qv::Result<std::shared_ptr<QueryLog>> Open(const std::string& path, int bufferSize);

  QueryLog(Key, int fd, std::size_t bufferSize);
  ~QueryLog();  // flushes and closes
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;

  // Buffers one row: the time stamp's default text ("2006-01-02 15:04:05.999999999 -0700 MST", local
  // time), the query ID in decimal, the digest and the query text. Rows that no longer fit are written
  // out first; a row larger than the buffer is written at once. On a write error the row and what was
  // buffered before it are lost, and the error is returned; later rows are tried afresh.
  Error WriteRow(TimePoint timestamp, std::uint64_t id, std::string_view digest, std::string_view text);
  // Writes out what is buffered.
  Error Flush();
  // Flushes and closes the file; later writes fail. Idempotent.
  void Close();

 private:
  Error writeLocked(std::string_view data);
  Error flushLocked();

  const std::size_t cap_;
  std::mutex mu_;
  int fd_ = -1;      // guarded by mu_; -1 once closed
  std::string buf_;  // guarded by mu_
  std::string row_;  // guarded by mu_: the row being formatted
};

// Writes the event's row (`logQuery`); a failure is logged at debug level, "Couldn't log query <id>".
void logQuery(QueryLog& log, const QueryEvent& event);

// The flushing task: flushes `log` on every tick until `ticks` is closed, then returns (the caller
// unsubscribes). A flush failure is logged at debug level.
void FlushQueryLog(QueryLog& log, Chan<Clock::WallTime>& ticks);

}  // namespace qv::query
