#pragma once
// A query event for tests: plain fields behind the QueryEvent accessors.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "query/query_event.h"

namespace qv::query::testing {

// Defaults describe an ordinary successful "query" with text, taking 10 ms.
class TestEvent : public QueryEvent {
 public:
  std::string action = "query";
  uint64_t affected_rows = 0;
  std::string application_name;
  bool bad_index = false;
  std::string connection_id;
  std::string database;
  std::string digest;
  bool digest_truncated = false;
  std::chrono::nanoseconds duration = std::chrono::milliseconds(10);
  std::string error;
  uint64_t examined_rows = 0;
  bool blacklisted = false;
  bool cursor_op = false;
  std::chrono::nanoseconds lock_time{0};
  bool no_index = false;
  std::string origin = "10.0.0.5:41000";
  uint64_t query_id = 0x1234;
  uint64_t sent_rows = 0;
  bool slow = false;
  std::vector<Tag> tags;
  std::string text = "GET /index/_search";
  std::string text_empty_reason;
  bool text_is_empty = false;
  TimePoint timestamp{};
  std::string user;
  std::string verb;
  uint32_t warnings = 0;

  // How often Text() was called (to show a filter did not need the text).
  mutable int text_reads = 0;

  std::string_view Action() const override { return action; }
  uint64_t AffectedRows() const override { return affected_rows; }
  std::string_view ApplicationName() const override { return application_name; }
  bool BadIndexFlag() const override { return bad_index; }
  std::string_view ConnectionId() const override { return connection_id; }
  std::string_view Database() const override { return database; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return digest_truncated; }
  std::chrono::nanoseconds Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examined_rows; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursor_op; }
  std::chrono::nanoseconds LockTime() const override { return lock_time; }
  bool NoIndexFlag() const override { return no_index; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return query_id; }
  uint64_t SentRows() const override { return sent_rows; }
  bool SlowQueryFlag() const override { return slow; }
  std::span<const Tag> Tags() const override { return tags; }
  std::string_view Text() const override {
    ++text_reads;
    return text;
  }
  std::string_view TextEmptyReason() const override { return text_empty_reason; }
  bool TextIsEmpty() const override { return text_is_empty; }
  TimePoint Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

// The wall-clock time `seconds` after the Unix epoch (plus `nanos`).
inline TimePoint At(int64_t seconds, int64_t nanos = 0) {
  return TimePoint(std::chrono::seconds(seconds)) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos));
}

// A wall-clock time at the start of a minute, well inside the 32-bit second range.
inline constexpr int64_t kMinuteStart = 1'700'000'040;  // 2023-11-14 22:14:00 UTC
static_assert(kMinuteStart % 60 == 0);

}  // namespace qv::query::testing
