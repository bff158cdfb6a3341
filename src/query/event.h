#pragma once
// The part of a query event that sample filters may look at.

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "query/tag.h"

namespace qv::query {

using TimePoint = std::chrono::system_clock::time_point;

// Read-only view of one observed request, as the filters see it. Views returned by the accessors stay
// valid for as long as the event lives. Implementations must not block or allocate in these calls: the
// filter chain calls them for every event.
class Event {
 public:
  virtual ~Event() = default;

  // The kind of request; filters accept only "query" and "execute".
  virtual std::string_view Action() const = 0;
  // Database, schema or index the request addressed; may be empty.
  virtual std::string_view Database() const = 0;
  // Time from request to complete response.
  virtual std::chrono::nanoseconds Duration() const = 0;
  // Error code or text of a failed request; empty on success.
  virtual std::string_view Error() const = 0;
  // A cursor continuation rather than a statement of its own.
  virtual bool IsCursorOp() const = 0;
  // Client address and port ("host:port", IPv6 hosts in square brackets).
  virtual std::string_view Origin() const = 0;
  // Identifier of the query family; 0 means unknown.
  virtual uint64_t QueryID() const = 0;
  // Name/value tags found in the query.
  virtual std::span<const Tag> Tags() const = 0;
  // Full text of the request as sent.
  virtual std::string_view Text() const = 0;
  // The handler has no text for this request.
  virtual bool TextIsEmpty() const = 0;
  // When the request was seen.
  virtual TimePoint Timestamp() const = 0;
  // Authenticated user name; may be empty.
  virtual std::string_view User() const = 0;
  // Number of warnings the server returned.
  virtual uint32_t Warnings() const = 0;
};

// Unix time of `t` in whole seconds (rounded down), truncated to 32 bits as the sketches store it.
inline uint32_t UnixSeconds32(TimePoint t) {
  return static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace qv::query
