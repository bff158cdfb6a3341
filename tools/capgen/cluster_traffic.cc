/*
 * Generates synthetic request and answer pairs for a search cluster from a seeded random stream,
 * and records into truth_ what a decoder should report for each pair. Next is the entry point: it
 * picks how many exchanges to emit, has make build each one, frames request and answer, and either
 * records the exchange's facts or, for a client reset, only the reset. make picks a client profile
 * and a request kind by weighted ranges and dispatches to a per-kind builder, which fills the
 * request, the answer and the facts; fail replaces the answer with an error and names it in the
 * facts. Every choice draws from the one rng_, so the order of draws fixes the output for a given
 * seed.
 */
#include "cluster_traffic.h"

#include <algorithm>
#include <utility>

namespace capgen {

namespace {

// A client profile copied into each request it sends; `opaqueIds` makes make add an opaque id
// naming a dashboard.
struct Client {
  std::string_view userAgent;
  std::string_view authorization;
  bool acceptGzip;
  bool opaqueIds;
};

// Applications, dashboards, ingest and monitoring, as their requests' heads tell them apart.
constexpr Client kClients[] = {
    {"orders-api/1.9 (jvm 21)", "Basic b3JkZXJzOnMzY3JldA==", false, false},
    {"dashboards/8.15.0", "ApiKey a2V5LTc6a2V5LXNlY3JldA==", true, true},
    {"ingest-pipeline/3.2 (go1.22)", "Basic aW5nZXN0OnMzY3JldA==", true, false},
    {"curl/8.5.0", "", false, false},
};

}  // namespace

// rng_ gets the seed mixed with a fixed constant while shapes_ gets it unchanged; truth_ is sized
// by the number of shapes.
ClusterTraffic::ClusterTraffic(std::uint64_t seed, std::size_t shapes, std::string server,
                               std::size_t maxAnswer)
    : rng_(seed ^ 0x5bd1e9955bd1e995ULL),
      shapes_(seed, shapes),
      server_(std::move(server)),
      maxAnswer_(maxAnswer),
      truth_(shapes) {}

// Four size bands drawn by one uniform value: below 0.60 gives 200 to 4000 bytes, below 0.93 up to
// 32768, below 0.997 up to 524288, the rest up to 5 MiB; e.g. 0.95 falls in the third band. Every
// result is capped at maxAnswer_.
std::size_t ClusterTraffic::answerSize() {
  const double x = rng_.Unit();
  std::size_t n = 0;
  if (x < 0.60) {
    n = rng_.Range(200, 4000);
  } else if (x < 0.93) {
    n = rng_.Range(4000, 32768);
  } else if (x < 0.997) {
    n = rng_.Range(32768, 524288);
  } else {
    n = rng_.Range(524288, 5 * 1048576);
  }
  return std::min(n, maxAnswer_);
}

void ClusterTraffic::Next(std::uint64_t left, std::vector<Exchange>& out) {
  // `left` is how many exchanges remain; with at least two, an 8% chance gives a pipelined batch
  // of 2 to 4 cut to `left` (left 3 and a draw of 4 give 3). The Chance draw is skipped when left
  // is below 2.
  const std::uint64_t n =
      left >= 2 && rng_.Chance(0.08) ? std::min<std::uint64_t>(left, rng_.Range(2, 4)) : 1;
  if (n > 1) truth_.RecordPipelined(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    Made m;
    make(m);
    Exchange e;
    e.request = Frame(server_, m.request);
    e.response = Frame(rng_, m.answer);
    // A client that gives up on a slow answer (never inside a pipelined batch).
    if (n == 1 && rng_.Chance(0.003)) {
      // The reset offset falls between 1 and size - 1, so at least one response byte is sent and
      // never all of them; a reset exchange is recorded only as a reset, without its facts.
      e.resetAfter = rng_.Range(1, e.response.size() - 1);
      truth_.RecordReset();
    } else {
      // The sizes are taken after framing, so they cover the framed request and response, not just
      // the bodies.
      m.facts.requestBytes = e.request.size();
      m.facts.responseBytes = e.response.size();
      m.facts.gzipRequest = m.request.gzipBody;
      m.facts.gzipResponse = m.answer.gzip;
      m.facts.chunked = m.answer.chunked;
      m.facts.status = m.answer.status;
      truth_.Record(m.facts);
    }
    out.push_back(std::move(e));
  }
}

void ClusterTraffic::make(Made& m) {
  // Each client profile is picked by Next() modulo the number of profiles.
  const Client& c = kClients[rng_.Next() % std::size(kClients)];
  m.request.userAgent = c.userAgent;
  m.request.authorization = std::string(c.authorization);
  m.request.acceptGzip = c.acceptGzip;
  if (c.opaqueIds) m.request.opaqueId = LongId(rng_, 36) + ";dashboard:" + std::to_string(rng_.Range(1, 40));
  // One draw in 0..99 picks the kind: search below 40, bulk to 49, msearch to 54, get to 61, mget
  // to 64, index to 66, count to 71, scroll to 76, async submit to 78, async poll to 81, SQL to
  // 84, monitoring for the rest.
  const std::uint64_t x = rng_.Range(0, 99);
  if (x < 40) {
    search(m);
  } else if (x < 50) {
    bulk(m);
  } else if (x < 55) {
    msearch(m);
  } else if (x < 62) {
    get(m);
  } else if (x < 65) {
    mget(m);
  } else if (x < 67) {
    indexDoc(m);
  } else if (x < 72) {
    count(m);
  } else if (x < 77) {
    scroll(m);
  } else if (x < 79) {
    asyncSubmit(m);
  } else if (x < 82) {
    asyncPoll(m);
  } else if (x < 85) {
    sql(m);
  } else {
    monitoring(m);
  }
  // A client that accepts gzip gets larger answers compressed; large answers often come in chunks.
  m.answer.gzip = m.request.acceptGzip && m.answer.body.size() >= 2048;
  // The first Chance is drawn only for bodies of 8192 bytes or more and the second only for
  // gzipped answers when the first did not already decide, so both the sizes and gzip change which
  // draws follow.
  m.answer.chunked =
      (m.answer.body.size() >= 8192 && rng_.Chance(0.3)) || (m.answer.gzip && rng_.Chance(0.5));
}

// The error type goes into the facts, so truth_ expects the decoder to report exactly that type
// for this exchange.
void ClusterTraffic::fail(Made& m, int status, std::string_view type, std::string_view reason) {
  m.answer.status = status;
  m.answer.body = ErrorAnswer(type, reason, status);
  m.facts.error = std::string(type);
}

void ClusterTraffic::search(Made& m) {
  const std::size_t id = shapes_.Pick(rng_);
  m.facts.verb = "search";
  m.facts.shape = static_cast<long>(id);
  m.request.method = "POST";
  m.request.body = shapes_.Body(id, rng_);
  // One draw in 0..999 decides both outcome and target: below 15 a 404 on an archive index outside
  // the shapes, then 400s, 429s, timed-out and shard-failure answers in bands of ten or five, a
  // clean answer from 60; 950 and above also starts a scroll.
  const std::uint64_t x = rng_.Range(0, 999);
  const bool scrollStart = x >= 950;
  std::string index = x < 15 ? "archive-2019." + std::to_string(rng_.Range(1, 12)) : shapes_.Index(id, rng_);
  m.request.target = "/" + index + "/_search" + (scrollStart ? "?scroll=1m" : "?typed_keys=true");
  if (x < 15) {
    fail(m, 404, "index_not_found_exception", "no such index [" + index + "]");
  } else if (x < 25) {
    fail(m, 400, "search_phase_execution_exception", "all shards failed");
  } else if (x < 30) {
    fail(m, 400, "parsing_exception", "unknown query [matchh]");
  } else if (x < 40) {
    fail(m, 429, "es_rejected_execution_exception", "rejected execution of search on the search thread pool");
  } else {
    // These errors hide in an otherwise successful answer body; the facts still name them so
    // truth_ expects the decoder to find them.
    Hidden hidden = Hidden::kNone;
    if (x < 50) hidden = Hidden::kTimedOut;
    if (x >= 50 && x < 60) hidden = Hidden::kShardFailures;
    m.facts.error = hidden == Hidden::kTimedOut        ? "timed_out"
                    : hidden == Hidden::kShardFailures ? "shard_failures"
                                                       : "";
    m.answer.body =
        SearchAnswer(rng_, answerSize(), hidden, scrollStart ? LongId(rng_, rng_.Range(200, 2000)) : "");
  }
}

void ClusterTraffic::bulk(Made& m) {
  const double x = rng_.Unit();
  // Item counts fall in three bands: 60% up to 50, 30% 50 to 1000, 10% up to 5000.
  const std::size_t items = x < 0.6   ? rng_.Range(1, 50)
                            : x < 0.9 ? rng_.Range(50, 1000)
                                      : rng_.Range(1000, 5000);
  const bool perIndex = rng_.Chance(0.3);
  const std::string index = "logs-2026.12." + std::to_string(rng_.Range(10, 17));
  m.facts.verb = "bulk";
  m.request.method = "POST";
  m.request.target = perIndex ? "/" + index + "/_bulk" : "/_bulk";
  m.request.contentType = "application/x-ndjson";
  // With the index in the path the body gets an empty index; otherwise the body itself names the
  // index.
  m.request.body = BulkBody(rng_, items, perIndex ? std::string_view() : std::string_view(index));
  m.request.gzipBody = rng_.Chance(0.3);
  if (rng_.Chance(0.005)) {
    fail(m, 429, "es_rejected_execution_exception", "rejected execution of coordinating operation");
    return;
  }
  // In 5% of bulks between 1 and min(items, 20) items fail, e.g. 7 items allow at most 7 failures.
  const std::size_t failed = rng_.Chance(0.05) ? rng_.Range(1, std::min<std::size_t>(items, 20)) : 0;
  if (failed) m.facts.error = "bulk_item_errors";
  m.answer.body = BulkAnswer(rng_, items, failed, index);
}

void ClusterTraffic::msearch(Made& m) {
  const std::size_t searches = rng_.Range(2, 10);
  m.facts.verb = "msearch";
  m.request.method = "POST";
  m.request.target = "/_msearch";
  m.request.contentType = "application/x-ndjson";
  m.request.body = MsearchBody(shapes_, rng_, searches);
  // In 4% of requests between 1 and all of the searches fail.
  const std::size_t failed = rng_.Chance(0.04) ? rng_.Range(1, searches) : 0;
  if (failed) m.facts.error = "msearch_item_errors";
  m.answer.body = MsearchAnswer(rng_, searches, failed, answerSize());
}

void ClusterTraffic::get(Made& m) {
  const std::string id = LongId(rng_, 20);
  const bool found = !rng_.Chance(0.1);
  m.facts.verb = "get";
  m.request.method = "GET";
  m.request.target = "/orders/_doc/" + id;
  m.answer.body = GetAnswer(rng_, "orders", id, found);
  // A missing document answers 404 and records "404" as the error.
  if (!found) {
    m.answer.status = 404;
    m.facts.error = "404";
  }
}

void ClusterTraffic::mget(Made& m) {
  const std::size_t ids = rng_.Range(2, 50);
  m.facts.verb = "mget";
  m.request.method = "POST";
  m.request.target = "/customers/_mget";
  m.request.body = MgetBody(rng_, ids);
  m.answer.body = MgetAnswer(rng_, "customers", ids);
}

void ClusterTraffic::indexDoc(Made& m) {
  const std::string index = "events-2026.12." + std::to_string(rng_.Range(10, 17));
  m.facts.verb = "index";
  m.request.method = "POST";
  m.request.target = "/" + index + "/_doc?refresh=false";
  m.request.body = Document(rng_);
  // Indexing always succeeds with 201.
  m.answer.status = 201;
  m.answer.body = IndexAnswer(rng_, index);
}

void ClusterTraffic::count(Made& m) {
  m.facts.verb = "count";
  m.request.method = "POST";
  m.request.target = "/logs-*/_count";
  // A filter on one of 30 services over the last 1 to 60 minutes.
  m.request.body = "{\"query\":{\"bool\":{\"filter\":[{\"term\":{\"service.name\":\"svc-" +
                   std::to_string(rng_.Range(1, 30)) + "\"}},{\"range\":{\"@timestamp\":{\"gte\":\"now-" +
                   std::to_string(rng_.Range(1, 60)) + "m\"}}}]}}}";
  m.answer.body = CountAnswer(rng_);
}

void ClusterTraffic::scroll(Made& m) {
  m.facts.verb = "scroll";
  m.request.method = "POST";
  m.request.target = "/_search/scroll";
  const std::string id = LongId(rng_, rng_.Range(200, 3000));
  m.request.body = "{\"scroll\":\"1m\",\"scroll_id\":\"" + id + "\"}";
  // x below 2 gives a missing search context, x equal to 2 a hidden shard failure, the rest a
  // clean page that carries the same scroll id.
  const std::uint64_t x = rng_.Range(0, 99);
  if (x < 2) {
    fail(m, 404, "search_context_missing_exception",
         "No search context found for id [" + id.substr(0, 12) + "]");
    return;
  }
  const Hidden hidden = x < 3 ? Hidden::kShardFailures : Hidden::kNone;
  if (hidden == Hidden::kShardFailures) m.facts.error = "shard_failures";
  m.answer.body = SearchAnswer(rng_, answerSize(), hidden, id);
}

void ClusterTraffic::asyncSubmit(Made& m) {
  const std::size_t id = shapes_.Pick(rng_);
  // Recorded as a search of its shape, like a plain search.
  m.facts.verb = "search";
  m.facts.shape = static_cast<long>(id);
  m.request.method = "POST";
  m.request.target =
      "/" + shapes_.Index(id, rng_) +
      "/_async_search?batched_reduce_size=64&wait_for_completion_timeout=200ms&keep_on_completion=true";
  m.request.body = shapes_.Body(id, rng_);
  m.answer.body =
      AsyncAnswer(rng_, std::min<std::size_t>(answerSize(), 65536), LongId(rng_, 60), rng_.Chance(0.7));
}

void ClusterTraffic::asyncPoll(Made& m) {
  const std::string id = LongId(rng_, 60);
  m.facts.verb = "async_search";
  m.request.method = "GET";
  // One poll in five asks only for the status path; one in twenty answers 404.
  m.request.target = (rng_.Chance(0.2) ? "/_async_search/status/" : "/_async_search/") + id;
  if (rng_.Chance(0.05)) {
    fail(m, 404, "resource_not_found_exception", id.substr(0, 16));
    return;
  }
  m.answer.body = AsyncAnswer(rng_, answerSize(), id, rng_.Chance(0.4));
}

void ClusterTraffic::sql(Made& m) {
  m.facts.verb = "sql";
  m.request.method = "POST";
  m.request.target = "/_sql?format=json";
  m.request.body = SqlBody(rng_);
  if (rng_.Chance(0.03)) {
    fail(m, 400, "verification_exception", "Found 1 problem line 1:8: Unknown column [hostname]");
    return;
  }
  // SQL answers are capped at 262144 bytes.
  m.answer.body = SqlAnswer(rng_, std::min<std::size_t>(answerSize(), 262144));
}

void ClusterTraffic::monitoring(Made& m) {
  m.request.method = "GET";
  // Next() modulo 5 picks the endpoint: 0 cat indices, 1 cat nodes as plain text, 2 and 3 cluster
  // health (so it comes twice as often), 4 node stats.
  switch (rng_.Next() % 5) {
    case 0:
      m.facts.verb = "cat";
      m.request.target =
          "/_cat/indices?format=json&bytes=b&h=health,status,index,uuid,pri,rep,docs.count,store.size";
      m.answer.body = CatIndicesAnswer(rng_, rng_.Range(2000, 200000));
      break;
    case 1:
      m.facts.verb = "cat";
      m.request.target = "/_cat/nodes?v=true&h=name,heap.percent,ram.percent,cpu,load_1m,node.role,master";
      m.answer.body = CatNodesAnswer(rng_);
      m.answer.contentType = "text/plain; charset=UTF-8";
      break;
    case 2:
    case 3:
      m.facts.verb = "cluster";
      m.request.target = "/_cluster/health";
      m.answer.body = ClusterHealthAnswer(rng_);
      break;
    default:
      m.facts.verb = "nodes";
      m.request.target = "/_nodes/stats/jvm,os";
      m.answer.body =
          NodesStatsAnswer(rng_, rng_.Chance(0.02) ? std::min<std::size_t>(maxAnswer_, 5 * 1048576)
                                                   : rng_.Range(4000, 300000));
      break;
  }
}

}  // namespace capgen
