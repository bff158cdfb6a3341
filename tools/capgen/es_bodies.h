#pragma once
// Bodies and messages like an Elasticsearch cluster's: query bodies of many shapes, bulk and msearch
// bodies, answers of each endpoint sized to a target, error answers, and the HTTP framing around them
// (gzip, chunked). Every value comes from the caller's Rng, so the same seed gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rng.h"

namespace capgen {

// A fixed set of search shapes: shape `id` has a structure drawn once from the seed and its id (bool
// clauses, "is one of" lists, ranges, aggregations, sort, source filtering); its field names spell the
// id, so that no two shapes are alike. Each request of a shape draws fresh values (and "is one of"
// lists of another length). Popularity follows Zipf's law: shape 0 is the most asked for.
class ShapeBook {
 public:
  ShapeBook(std::uint64_t seed, std::size_t count);

  std::size_t size() const { return shapes_.size(); }
  std::size_t Pick(Rng& rng) const;
  // The index expression the shape searches (a concrete daily index or a pattern).
  std::string Index(std::size_t id, Rng& rng) const;
  std::string Body(std::size_t id, Rng& rng) const;

 private:
  struct Clause {
    std::uint8_t kind;  // see Body
    std::uint16_t field;
  };
  struct Shape {
    std::vector<Clause> must;
    std::vector<Clause> filter;
    std::vector<Clause> mustNot;
    std::uint8_t aggs;  // 0: none, 1: terms, 2: date histogram with an average, 3: both
    bool sort;
    std::uint8_t source;  // 0: whole, 1: includes, 2: none
    std::uint8_t index;
  };
  std::vector<Shape> shapes_;
  std::vector<double> cumulative_;  // Zipf weights, summed
};

// The hidden errors an answer with HTTP 200 can carry.
enum class Hidden { kNone, kTimedOut, kShardFailures };

// A search answer of about `bytes` bytes (hits added until it is reached), with `hidden` in its head.
std::string SearchAnswer(Rng& rng, std::size_t bytes, Hidden hidden, std::string_view scrollId = {});
// An async search's answer: the search's answer inside "response".
std::string AsyncAnswer(Rng& rng, std::size_t bytes, std::string_view id, bool running);
std::string CountAnswer(Rng& rng);

// A bulk body of `items` actions for `index` (an empty index puts it in every action).
std::string BulkBody(Rng& rng, std::size_t items, std::string_view index);
// Its answer; `failed` of the items fail (rejected or in conflict).
std::string BulkAnswer(Rng& rng, std::size_t items, std::size_t failed, std::string_view index);

// An msearch body of `searches` header/body pairs, and its answer with `failed` of them failing.
std::string MsearchBody(const ShapeBook& shapes, Rng& rng, std::size_t searches);
std::string MsearchAnswer(Rng& rng, std::size_t searches, std::size_t failed, std::size_t bytes);

std::string GetAnswer(Rng& rng, std::string_view index, std::string_view id, bool found);
std::string MgetBody(Rng& rng, std::size_t ids);
std::string MgetAnswer(Rng& rng, std::string_view index, std::size_t ids);
std::string Document(Rng& rng);
std::string IndexAnswer(Rng& rng, std::string_view index);
std::string SqlBody(Rng& rng);
std::string SqlAnswer(Rng& rng, std::size_t bytes);
std::string CatIndicesAnswer(Rng& rng, std::size_t bytes);
std::string CatNodesAnswer(Rng& rng);
std::string ClusterHealthAnswer(Rng& rng);
std::string NodesStatsAnswer(Rng& rng, std::size_t bytes);
// A long id of letters, digits and "=-_", like a scroll or async search id.
std::string LongId(Rng& rng, std::size_t bytes);

// An error answer's body: {"error":{"root_cause":[...],"type":TYPE,"reason":...},"status":STATUS}.
std::string ErrorAnswer(std::string_view type, std::string_view reason, int status);

// gzip of `data` (fast level: the generator writes gigabytes).
std::string Gzip(std::string_view data);

// A request or answer as bytes on the wire.
struct HttpRequest {
  std::string_view method;
  std::string target;
  std::string body;
  std::string_view contentType = "application/json";
  std::string_view userAgent;
  std::string authorization;
  std::string opaqueId;
  bool gzipBody = false;
  bool acceptGzip = false;
};
std::string Frame(const std::string& server, const HttpRequest& r);

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string_view contentType = "application/json";
  bool gzip = false;
  bool chunked = false;
};
std::string Frame(Rng& rng, const HttpAnswer& a);

}  // namespace capgen
