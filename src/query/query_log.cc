/*
 * Formats rows as CSV and writes them to the query-log file through a byte buffer, with one mutex
 * over the descriptor and the buffer. WriteRow formats each row into row_, writes out the buffer
 * first when the row would overflow it, then either appends the row or writes it directly. Flush
 * and Close drain the buffer through flushLocked, which hands it to writeLocked and empties it
 * whatever the outcome. FlushQueryLog calls Flush once per tick, and logQuery turns an event into
 * a row.
 */
#include "query/query_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/time_text.h"
#include "host/owned_path.h"
#include "log/log.h"
#include "query/text_space.h"

namespace qv::query {
namespace {

bool needsQuotes(std::string_view field) {
  // An empty field returns before the other checks, so it is written as nothing between the
  // commas.
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return LeadingSpaceLen(field) > 0;
}

Error errnoError(std::string_view op, std::string_view path, int err) {
  return Error::New(Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

}  // namespace

void AppendCsvRecord(std::string& out, std::span<const std::string_view> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    const std::string_view f = fields[i];
    if (!needsQuotes(f)) {
      out.append(f);
      continue;
    }
    out.push_back('"');
    // Each '"' is emitted twice, so the field a"b is written as "a""b".
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('\n');
}

qv::Result<std::shared_ptr<QueryLog>> QueryLog::Open(const std::string& path, int bufferSize) {
  Result<int> opened = host::OpenOwnedFile(path, O_RDWR | O_CREAT | O_APPEND, 0640);
  if (!opened.ok()) return {nullptr, opened.err};
  const int fd = opened.value;
  // A size of 0 or below falls back to the default; for example, -5 gives a 4096-byte buffer.
  const std::size_t cap = static_cast<std::size_t>(bufferSize < 1 ? kDefaultQueryLogBuffer : bufferSize);
  return {std::make_shared<QueryLog>(Key{}, fd, cap), Error()};
}

// Reserving cap_ up front lets rows be appended to buf_ without reallocation until the next flush.
QueryLog::QueryLog(Key, int fd, std::size_t bufferSize) : cap_(bufferSize), fd_(fd) { buf_.reserve(cap_); }

QueryLog::~QueryLog() { Close(); }

Error QueryLog::WriteRow(TimePoint timestamp, std::uint64_t id, std::string_view digest,
                         std::string_view text) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Error::New("query log closed");
  const std::string when = TimeString(timestamp);
  const std::string number = std::to_string(id);
  const std::string_view fields[] = {when, number, digest, text};
  row_.clear();
  AppendCsvRecord(row_, fields);
  // With cap 4096, 4000 bytes buffered and a 200-byte row, the buffer is written out first and the
  // row then starts a fresh buffer.
  if (buf_.size() + row_.size() > cap_) {
    if (Error err = flushLocked()) return err;
  }
  // After that flush the buffer is empty, so a row larger than cap is written directly and still
  // lands after the earlier rows.
  if (row_.size() > cap_) return writeLocked(row_);
  buf_.append(row_);
  return Error();
}

Error QueryLog::Flush() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Error::New("query log closed");
  return flushLocked();
}

void QueryLog::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  // Close returns nothing, so a failed final flush is only logged, and the descriptor is closed
  // anyway.
  if (Error err = flushLocked()) QV_DEBUGF("query log: %v", err);
  ::close(fd_);
  fd_ = -1;
}

Error QueryLog::flushLocked() {
  Error err = writeLocked(buf_);
  // A failed write loses the buffered rows rather than retrying them with every later row.
  buf_.clear();
  return err;
}

Error QueryLog::writeLocked(std::string_view data) {
  // The loop retries short writes and EINTR; a zero-byte write ends it with an error so it cannot
  // spin forever.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", "query log", errno);
    }
    if (n == 0) return Error::New("write query log: nothing written");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

void logQuery(QueryLog& log, const QueryEvent& event) {
  if (Error err = log.WriteRow(event.Timestamp(), event.QueryID(), event.Digest(), event.Text())) {
    QV_DEBUGF("Couldn't log query %v", event.QueryID());
  }
}

void FlushQueryLog(QueryLog& log, Chan<Clock::WallTime>& ticks) {
  // The loop ends once the tick channel is closed; a failed flush does not stop later ticks.
  while (ticks.Recv()) {
    if (Error err = log.Flush()) QV_DEBUGF("query log flush: %v", err);
  }
}

}  // namespace qv::query
