#pragma once
// One observed request with its response, as protocol handlers hand it to query processing.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "query/event.h"

namespace qv::query {

// A query event. Handlers create one per request/response pair and put it on the query-event queue;
// from then on it is read-only and may be read from several tasks at once (the fan-out hands the same
// event to the metrics and the sampling task), so implementations must be safe for concurrent reads.
class QueryEvent : public Event {
 public:
  // Rows changed by the request.
  virtual uint64_t AffectedRows() const = 0;
  // Client application name, copied into samples.
  virtual std::string_view ApplicationName() const = 0;
  // The server used an index it judged poor.
  virtual bool BadIndexFlag() const = 0;
  // Identifier of the client connection, copied into samples.
  virtual std::string_view ConnectionId() const = 0;
  // Normalized text naming the query family; empty when the handler produced none.
  virtual std::string_view Digest() const = 0;
  // The digest was cut short.
  virtual bool DigestIsTruncated() const = 0;
  // Rows the server examined.
  virtual uint64_t ExaminedRows() const = 0;
  // The whole pipeline ignores this event (neither counted nor sampled).
  virtual bool IsBlacklisted() const = 0;
  // Time spent waiting for locks.
  virtual std::chrono::nanoseconds LockTime() const = 0;
  // The server used no index.
  virtual bool NoIndexFlag() const = 0;
  // Rows returned to the client.
  virtual uint64_t SentRows() const = 0;
  // The server flagged the request as slow.
  virtual bool SlowQueryFlag() const = 0;
  // Why Text() is empty, when it is.
  virtual std::string_view TextEmptyReason() const = 0;
  // The statement verb (command word); may be empty.
  virtual std::string_view Verb() const = 0;
};

// Optional extension: an event that carries an execution plan. Probed with dynamic_cast on sampled
// events; an empty plan counts as absent.
class QueryEventWithPlan {
 public:
  virtual ~QueryEventWithPlan() = default;
  virtual std::string Plan() const = 0;
};

// Optional extension: handler-private data (name to byte string) copied into samples when non-empty.
class QueryEventInternal {
 public:
  virtual ~QueryEventInternal() = default;
  virtual std::map<std::string, std::string> Internal() const = 0;
};

}  // namespace qv::query
