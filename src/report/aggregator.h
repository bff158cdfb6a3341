#pragma once
// Aggregator: everything a report says about the exchanges of a capture, added up exactly, one query
// event at a time: totals, the query shapes (grouped by query ID), the breakdowns by verb, index family,
// client, user and error code, and the per-second series. The renderers read it once it is complete.
//
// Memory grows with the number of shapes, clients, users and seconds, not with the exchanges: the only
// per-exchange storage is the 4-byte durations of the exact percentiles, bounded by a ValueBudget
// (see distribution.h).
//
// One thread adds events; the renderers read after the last Add.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "query/query_event.h"
#include "report/distribution.h"
#include "report/log_buckets.h"

namespace qv::report {

using Counts = std::map<std::string, std::uint64_t, std::less<>>;

// Counts per name with a bound on the names: past kMaxNames new names go to "(other)".
struct BoundedCounts {
  static constexpr std::size_t kMaxNames = 256;
  Counts counts;
  void Add(std::string_view name);
  // The `n` largest, largest first (ties by name).
  std::vector<std::pair<std::string, std::uint64_t>> Top(std::size_t n) const;
};

// The count, errors and time of one group of a breakdown.
struct Tally {
  std::uint64_t count = 0;
  std::uint64_t errors = 0;
  std::uint64_t sumUs = 0;
  std::uint32_t maxUs = 0;
  Counts errorCodes;
  void Add(std::uint32_t us, std::string_view errorCode);
};

struct SecondStats {
  std::uint32_t requests = 0;
  std::uint32_t errors = 0;
  LogBuckets latency;
};

struct ShapeStats {
  static constexpr std::size_t kMaxIndices = 8;
  static constexpr std::size_t kMaxExampleBytes = 2048;

  std::uint64_t queryId = 0;
  std::string digest;
  bool digestTruncated = false;
  std::string verb;
  std::vector<std::string> indices;  // the distinct index expressions, at most kMaxIndices
  Distribution latencyUs;
  Distribution tookMs;  // the server's own time, where the answer gave it
  std::uint64_t errors = 0;
  Counts errorCodes;
  std::uint64_t rowsSent = 0;
  std::uint64_t rowsExamined = 0;
  std::uint64_t rowsAffected = 0;
  std::uint64_t requestBytes = 0;   // on the wire, heads and bodies as framed
  std::uint64_t responseBytes = 0;
  BoundedCounts clients;
  BoundedCounts users;
  std::string example;  // the first request's text, at most kMaxExampleBytes
  LogBuckets histogram;
  // Requests and errors per bin of seriesBinS seconds (bins start at multiples of it since the epoch).
  // The bin doubles whenever the series outgrows kMaxSeriesBins, so a long capture keeps a bounded
  // series per shape.
  static constexpr std::size_t kMaxSeriesBins = 1200;
  std::int64_t seriesBinS = 1;
  std::map<std::int64_t, std::pair<std::uint32_t, std::uint32_t>> series;
};

enum class RankBy { kTime, kCount, kP99, kErrors };

class Aggregator {
 public:
  // Room for this many exact values (4 bytes each) in all distributions together.
  static constexpr std::uint64_t kDefaultExactValues = std::uint64_t{32} << 20;

  struct Window {
    std::optional<query::TimePoint> since;  // requests before are left out
    std::optional<query::TimePoint> until;  // requests at or after are left out
  };

  explicit Aggregator(Window window = {}, std::uint64_t exactValues = kDefaultExactValues)
      : window_(window), budget_(exactValues) {}

  // Adds one exchange (outside the window: counted as such and left out).
  void Add(const query::QueryEvent& event);

  // The shapes ranked by `by` (ties by count, then query ID), at most `top` (0: all).
  std::vector<const ShapeStats*> Ranked(RankBy by, std::size_t top) const;

  std::uint64_t Exchanges() const { return total_.count; }
  std::uint64_t OutsideWindow() const { return outside_; }
  const Tally& Total() const { return total_; }
  const Distribution& LatencyUs() const { return latencyUs_; }
  // Whether every percentile is exact (the value budget lasted).
  bool Exact() const { return !budget_.Spent(); }
  // Request time of the first exchange, and end of the last answer (nanoseconds since the epoch).
  std::int64_t FirstNs() const { return firstNs_; }
  std::int64_t LastNs() const { return lastNs_; }
  std::size_t ShapeCount() const { return shapes_.size(); }
  const std::map<std::string, Tally, std::less<>>& Verbs() const { return verbs_; }
  const std::map<std::string, Tally, std::less<>>& IndexFamilies() const { return families_; }
  const std::map<std::string, Tally, std::less<>>& Clients() const { return clients_; }
  // Distinct client hosts (the breakdown by client lists at most BoundedCounts::kMaxNames of them).
  std::size_t ClientCount() const { return clientHosts_.size(); }
  const std::map<std::string, Tally, std::less<>>& Users() const { return users_; }
  const std::map<std::int64_t, SecondStats>& Seconds() const { return seconds_; }

 private:
  void streamAll();

  const Window window_;
  ValueBudget budget_;
  bool streamed_ = false;
  std::uint64_t outside_ = 0;
  Tally total_;
  Distribution latencyUs_;
  std::int64_t firstNs_ = 0;
  std::int64_t lastNs_ = 0;
  std::map<std::uint64_t, ShapeStats> shapes_;
  std::map<std::string, Tally, std::less<>> verbs_;
  std::map<std::string, Tally, std::less<>> families_;
  std::map<std::string, Tally, std::less<>> clients_;
  std::map<std::string, Tally, std::less<>> users_;
  std::unordered_set<std::string> clientHosts_;
  std::map<std::int64_t, SecondStats> seconds_;
};

// Floor of a / b for b > 0.
inline std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The index family of one index name: the name up to its first digit, without the separators before
// it, and "*" where something was cut ("logs-2026.12.17" -> "logs-*", "metrics" -> "metrics").
std::string IndexFamily(std::string_view index);

// The client's host of an origin "host:port" or "[v6]:port".
std::string_view OriginHost(std::string_view origin);

// The start of `text` up to `max` bytes, not cutting a UTF-8 character in two.
std::string_view Utf8Prefix(std::string_view text, std::size_t max);

}  // namespace qv::report
