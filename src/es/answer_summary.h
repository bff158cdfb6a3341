#pragma once
// What the kept head of a successful answer to a search-like, _msearch or _bulk request tells beyond
// its status: the server's own time, the rows it examined and returned, and the errors it reports
// with HTTP 200 (a timed-out search, failed shards, failed bulk items, failed searches of an
// _msearch). An async search's answer is read inside its "response". Read with simdjson from the head alone:
// what lies past it is not counted, and the summary says so.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::es {

struct AnswerSummary {
  bool read = false;                  // the head began a JSON object
  std::int64_t tookMs = -1;           // "took", when given
  bool timedOut = false;              // "timed_out": true (in any _msearch response too)
  std::uint64_t shardsFailed = 0;     // "_shards"."failed", summed over _msearch responses
  std::uint64_t hitsReturned = 0;     // elements of "hits"."hits" (summed over _msearch responses)
  std::uint64_t hitsTotal = 0;        // "hits"."total" ("value" of it), "count" or "total" of a by-query
  std::uint64_t changed = 0;          // "deleted" + "updated" + "created" of a by-query answer
  bool bulkErrors = false;            // a _bulk answer with "errors": true
  std::uint64_t failedItems = 0;      // failed _bulk items or _msearch responses seen
  std::uint64_t itemsRejected = 0;    // of the failed _bulk items: rejected for load (429)
  std::uint64_t itemsConflicted = 0;  // version conflicts (409)
  bool msearchErrors = false;         // an _msearch response failed
  bool partial = false;               // the head ended before the answer did: counts are lower bounds
  bool running = false;               // an async search still running: its "response" is partial

  // The hidden error this answer carries, or empty: "bulk_item_errors", "msearch_item_errors",
  // "timed_out" or "shard_failures", the first that applies in this order.
  std::string_view Error() const;
};

// Reads `head`, the first bytes of an answer body with SIMDJSON_PADDING readable bytes past its end
// (PadForJson); `complete` says whether it is the whole body.
AnswerSummary ReadAnswer(std::string_view head, bool complete);

// Follows an answer body past its kept head, byte by byte, with a few bytes of state: it writes a
// compact copy of the body (string contents longer than kMaxKeptStringBytes dropped, so that long
// scroll and point-in-time ids do not push the summary's fields out) into a head of bounded size, and
// counts the hits of the answer ("hits"."hits" elements, also inside "responses" and "response") over
// the whole body.
class AnswerScanner {
 public:
  static constexpr std::size_t kMaxKeptStringBytes = 64;

  void Reset();
  // The next decoded bytes; appended, compacted, to `head` while it holds fewer than `limit` bytes.
  // Every call of an answer gets the same head and limit, which nothing else changes in between.
  void Feed(std::string_view bytes, std::string& head, std::size_t limit);
  std::uint64_t Hits() const { return hits_; }
  // The head ended before the scanned bytes did.
  bool HeadCut() const { return headCut_; }

 private:
  static constexpr std::size_t kMaxTracked = 8;  // nesting followed for the hits' path
  enum class Key : std::uint8_t { kOther, kHits, kResponse, kResponses };

  void open(char c);
  void close();
  void keyDone();
  bool counting() const;

  bool inString_ = false;
  bool escape_ = false;
  bool isKey_ = false;     // the open string is an object's key
  bool dropping_ = false;  // the open string is too long: its contents are dropped from the head
  bool headCut_ = false;
  bool headFull_ = false;     // the head holds `limit` bytes
  bool expectValue_ = false;  // in a counted array, before its next element
  std::size_t depth_ = 0;
  std::size_t stringLen_ = 0;
  std::size_t stringAt_ = 0;  // where the open string's contents begin in the head
  std::uint64_t hits_ = 0;
  char keyBuf_[10] = {};  // enough to tell the keys that matter from longer ones
  std::size_t keyLen_ = 0;
  bool object_[kMaxTracked] = {};
  bool expectKey_[kMaxTracked] = {};
  Key key_[kMaxTracked] = {};  // the key under which the container at each depth stands
  Key lastKey_ = Key::kOther;
};

}  // namespace qv::es
