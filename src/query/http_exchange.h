#pragma once
// Optional extension of a query event that came from one HTTP exchange: what the local outputs report
// beside the query event's own fields. Probed with dynamic_cast; the same read-only rules apply.

#include <cstdint>
#include <string_view>

namespace qv::query {

class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  // The server's address ("ip:port", IPv6 hosts in square brackets) the request went to.
  virtual std::string_view Server() const = 0;
  // The answer's HTTP status; 0 when the exchange ended without one.
  virtual int Status() const = 0;
  // Bytes of the request and of the answer on the wire (head and body, as framed).
  virtual std::uint64_t RequestBytes() const = 0;
  virtual std::uint64_t ResponseBytes() const = 0;
  // The server's own time in milliseconds when the answer gave it, else -1.
  virtual std::int64_t TookMs() const = 0;
  // The stable part of the client's opaque id; empty when none.
  virtual std::string_view OpaqueId() const = 0;
};

}  // namespace qv::query
