#pragma once
// What the kept head of a successful answer to a search-like, _msearch or _bulk request tells beyond
// its status: the server's own time, the rows it examined and returned, and the errors it reports
// with HTTP 200 (a timed-out search, failed shards, failed bulk items, failed searches of an
// _msearch). Read with simdjson from the head alone: what lies past it is not counted, and the
// summary says so.

#include <cstdint>
#include <string_view>

namespace qv::es {

struct AnswerSummary {
  bool read = false;               // the head began a JSON object
  std::int64_t tookMs = -1;        // "took", when given
  bool timedOut = false;           // "timed_out": true (in any _msearch response too)
  std::uint64_t shardsFailed = 0;  // "_shards"."failed", summed over _msearch responses
  std::uint64_t hitsReturned = 0;  // elements of "hits"."hits" (summed over _msearch responses)
  std::uint64_t hitsTotal = 0;     // "hits"."total" ("value" of it), "count" or "total" of a by-query
  std::uint64_t changed = 0;       // "deleted" + "updated" + "created" of a by-query answer
  bool bulkErrors = false;         // a _bulk answer with "errors": true
  std::uint64_t failedItems = 0;   // failed _bulk items or _msearch responses seen
  bool msearchErrors = false;      // an _msearch response failed
  bool partial = false;            // the head ended before the answer did: counts are lower bounds

  // The hidden error this answer carries, or empty: "bulk_item_errors", "msearch_item_errors",
  // "timed_out" or "shard_failures", the first that applies in this order.
  std::string_view Error() const;
};

// Reads `head`, the first bytes of an answer body with SIMDJSON_PADDING readable bytes past its end
// (PadForJson); `complete` says whether it is the whole body.
AnswerSummary ReadAnswer(std::string_view head, bool complete);

}  // namespace qv::es
