/*
 * Builds the JSON and text bodies of search-cluster requests and answers, and wraps them as
 * HTTP/1.1 messages. ShapeBook derives a fixed set of query shapes from a seed and picks among
 * them with Zipf weights; Body renders a shape with fresh random literals, so repeated picks share
 * structure but not values. Answer builders add entries until the string nears a requested byte
 * count, and hidden errors are written into otherwise ordinary 200 bodies. The two Frame overloads
 * add headers, optional gzip through zlib, and either a content length or chunked transfer coding.
 */
#include "es_bodies.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace capgen {

namespace {

// ShapeBook stores indexes into this table, and its base-40 field digits rely on these 40 entries.
constexpr std::array<std::string_view, 40> kFields = {
    "host.name",     "service.name",  "event.dataset", "http.response.status_code",
    "url.path",      "user.id",       "client.ip",     "log.level",
    "message",       "trace.id",      "container.id",  "cloud.region",
    "process.name",  "error.type",    "order.status",  "customer.tier",
    "product.sku",   "price",         "quantity",      "country",
    "tags",          "status",        "latency_ms",    "bytes",
    "agent.version", "os.type",       "kube.pod",      "kube.namespace",
    "span.kind",     "labels.team",   "source.port",   "dest.port",
    "rule.name",     "file.path",     "dns.question",  "tls.version",
    "device.model",  "session.state", "payment.type",  "warehouse"};

constexpr std::array<std::string_view, 16> kWords = {"alpha", "beta", "gamma", "delta",  "web-01", "web-02",
                                                     "db-7",  "eu-1", "us-2",  "error",  "warn",   "ok",
                                                     "paid",  "gold", "retry", "timeout"};

// Each call takes one draw from rng, so for a given seed the order of calls decides every value
// written.
std::string_view word(Rng& rng) { return kWords[rng.Next() % kWords.size()]; }
std::string num(std::uint64_t n) { return std::to_string(n); }

// A timestamp in December 2026, as the documents and ranges write it.
std::string timestamp(Rng& rng) {
  char buf[32];
  // Days 1 to 17 only; the longest result is 24 characters, well inside the buffer.
  std::snprintf(buf, sizeof buf, "2026-12-%02uT%02u:%02u:%02u.%03uZ", static_cast<unsigned>(rng.Range(1, 17)),
                static_cast<unsigned>(rng.Range(0, 23)), static_cast<unsigned>(rng.Range(0, 59)),
                static_cast<unsigned>(rng.Range(0, 59)), static_cast<unsigned>(rng.Range(0, 999)));
  return buf;
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  out += s;
  out += '"';
}

// One clause on `field`: kind 0 term, 1 terms, 2 range, 3 exists, 4 "is one of" (should of match_phrase),
// 5 match, 6 match_phrase, 7 wildcard.
void appendClause(std::string& out, std::uint8_t kind, std::string_view field, Rng& rng) {
  switch (kind) {
    case 0:
      out += "{\"term\":{\"";
      out += field;
      out += "\":{\"value\":\"";
      out += word(rng);
      out += "\"}}}";
      break;
    case 1: {
      out += "{\"terms\":{\"";
      out += field;
      out += "\":[";
      // Usually 1 to 12 values, but one draw in ten allows up to 200, which gives some requests
      // long bodies.
      const std::uint64_t n = rng.Range(1, rng.Chance(0.1) ? 200 : 12);
      for (std::uint64_t i = 0; i < n; ++i) {
        if (i) out += ',';
        appendQuoted(out, std::string(word(rng)) + "-" + num(rng.Range(1, 999)));
      }
      out += "]}}";
      break;
    }
    case 2:
      out += "{\"range\":{\"";
      out += field;
      out += "\":{\"gte\":\"";
      out += timestamp(rng);
      out += "\",\"lte\":\"now\",\"format\":\"strict_date_optional_time\"}}}";
      break;
    case 3:
      out += "{\"exists\":{\"field\":\"";
      out += field;
      out += "\"}}";
      break;
    case 4: {
      out += "{\"bool\":{\"should\":[";
      // Likewise 1 to 8 alternatives, or up to 60 with chance 0.2.
      const std::uint64_t n = rng.Range(1, rng.Chance(0.2) ? 60 : 8);
      for (std::uint64_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += "{\"match_phrase\":{\"";
        out += field;
        out += "\":\"";
        out += word(rng);
        out += num(rng.Range(1, 99));
        out += "\"}}";
      }
      out += "],\"minimum_should_match\":1}}";
      break;
    }
    case 5:
      out += "{\"match\":{\"";
      out += field;
      out += "\":{\"query\":\"";
      out += word(rng);
      out += ' ';
      out += word(rng);
      out += "\",\"operator\":\"and\"}}}";
      break;
    case 6:
      out += "{\"match_phrase\":{\"";
      out += field;
      out += "\":\"";
      out += word(rng);
      out += "\"}}";
      break;
    default:
      out += "{\"wildcard\":{\"";
      out += field;
      out += "\":{\"value\":\"*";
      out += word(rng);
      out += "*\"}}}";
      break;
  }
}

void appendHit(std::string& out, Rng& rng, std::size_t i) {
  // Every hit has the same structure; only the drawn values and the message counter i change.
  out += "{\"_index\":\"logs-2026.12.";
  out += num(rng.Range(10, 17));
  out += "\",\"_id\":\"";
  out += LongId(rng, 20);
  out += "\",\"_score\":1.0,\"_source\":{\"@timestamp\":\"";
  out += timestamp(rng);
  out += "\",\"host\":{\"name\":\"";
  out += word(rng);
  out += "\"},\"http\":{\"response\":{\"status_code\":";
  out += num(rng.Chance(0.9) ? 200 : 500);
  out += "}},\"message\":\"request ";
  out += num(i);
  out += " served in ";
  out += num(rng.Range(1, 4000));
  out += " ms by ";
  out += word(rng);
  out += "\",\"bytes\":";
  out += num(rng.Range(100, 900000));
  out += "}}";
}

std::string shards(Rng& rng, std::uint64_t failed) {
  // Adding failed to a draw of at least 1 keeps successful at 1 or more; a draw of 5 with 2 failed
  // gives total 7 and successful 5.
  const std::uint64_t total = rng.Range(1, 30) + failed;
  std::string s = "\"_shards\":{\"total\":" + num(total) + ",\"successful\":" + num(total - failed) +
                  ",\"skipped\":0,\"failed\":" + num(failed);
  if (failed > 0) {
    s += ",\"failures\":[{\"shard\":0,\"index\":\"logs-2026.12.17\",\"node\":\"n1\",\"reason\":{\"type\":"
         "\"node_not_connected_exception\",\"reason\":\"[n1] Node not connected\"}}]";
  }
  return s + "}";
}

// The search answer's members after "{", hits filled up to about `bytes`.
void appendSearchMembers(std::string& out, Rng& rng, std::size_t bytes, Hidden hidden) {
  out += "\"took\":";
  out += num(rng.Range(1, 2500));
  out += ",\"timed_out\":";
  out += hidden == Hidden::kTimedOut ? "true," : "false,";
  out += shards(rng, hidden == Hidden::kShardFailures ? rng.Range(1, 3) : 0);
  out += ",\"hits\":{\"total\":{\"value\":";
  out += num(rng.Range(0, 100000));
  out += ",\"relation\":\"eq\"},\"max_score\":1.0,\"hits\":[";
  // The check measures all of out, including what the caller wrote before, so bytes bounds the
  // whole string. The result may pass it by one hit plus the closing brackets, and a target below
  // the header size leaves the hit list empty.
  for (std::size_t i = 0; out.size() + 20 < bytes; ++i) {
    if (i) out += ',';
    appendHit(out, rng, i);
  }
  out += "]}";
}

}  // namespace

ShapeBook::ShapeBook(std::uint64_t seed, std::size_t count) {
  shapes_.reserve(count);
  cumulative_.reserve(count);
  double sum = 0;
  for (std::size_t id = 0; id < count; ++id) {
    // Each shape has its own generator seeded from seed and id, so shape id comes out the same
    // whatever count is.
    Rng r(seed * 0x100000001b3ULL + id);
    Shape s;
    // Three clauses whose fields spell the id (base 40) make every shape unlike every other.
    const std::uint16_t f[3] = {static_cast<std::uint16_t>(id % 40), static_cast<std::uint16_t>(id / 40 % 40),
                                static_cast<std::uint16_t>(id / 1600 % 40)};
    // Filter clauses use the structured kinds 0 to 4; must takes only the full-text kinds 5 to 7,
    // and must_not only kinds 0 to 3.
    const std::uint8_t kinds[] = {0, 1, 2, 3, 4};
    // Id 1641 gives field digits 1, 1 and 1; the triple differs for every id below 64000 and
    // repeats beyond it.
    s.filter.push_back({kinds[r.Next() % 5], f[0]});
    s.filter.push_back({kinds[r.Next() % 5], f[1]});
    if (r.Chance(0.5)) {
      s.must.push_back({static_cast<std::uint8_t>(5 + r.Next() % 3), f[2]});
    } else {
      s.filter.push_back({kinds[r.Next() % 5], f[2]});
    }
    // Zero to two extra filters on random fields.
    for (std::uint64_t k = r.Range(0, 2); k > 0; --k) {
      s.filter.push_back({kinds[r.Next() % 5], static_cast<std::uint16_t>(r.Next() % 40)});
    }
    if (r.Chance(0.3)) s.mustNot.push_back({kinds[r.Next() % 4], static_cast<std::uint16_t>(r.Next() % 40)});
    // aggs is a bit set: 1 adds a terms aggregation, 2 a date histogram with an average inside, 3
    // both.
    s.aggs = static_cast<std::uint8_t>(r.Chance(0.35) ? r.Range(1, 3) : 0);
    s.sort = r.Chance(0.6);
    s.source = static_cast<std::uint8_t>(r.Next() % 3);
    // Values 0 to 2 all map to a dated logs index in Index, so about three eighths of shapes
    // search one.
    s.index = static_cast<std::uint8_t>(r.Next() % 8);
    shapes_.push_back(std::move(s));
    // Shape id weighs 1/(id+1); with three shapes the running sums are 1, 1.5 and 1.833, so Pick
    // returns shape 0 about 55% of the time.
    sum += 1.0 / static_cast<double>(id + 1);
    cumulative_.push_back(sum);
  }
}

std::size_t ShapeBook::Pick(Rng& rng) const {
  // Needs at least one shape; upper_bound finds the first running sum above x, and its position is
  // the picked id.
  const double x = rng.Unit() * cumulative_.back();
  const auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), x);
  // The clamp covers an x equal to the last sum, where upper_bound returns the end.
  return std::min<std::size_t>(static_cast<std::size_t>(it - cumulative_.begin()), shapes_.size() - 1);
}

std::string ShapeBook::Index(std::size_t id, Rng& rng) const {
  switch (shapes_[id].index) {
    case 0:
    case 1:
    case 2:
      // A random day on each call, so one shape may hit several indices.
      return "logs-2026.12." + num(rng.Range(10, 17));
    case 3:
      return "logs-*";
    case 4:
      return "metrics-system-2026.12";
    case 5:
      return "orders";
    case 6:
      return "traces-apm-default";
    default:
      return "customers,orders";
  }
}

std::string ShapeBook::Body(std::size_t id, Rng& rng) const {
  const Shape& s = shapes_[id];
  std::string out = "{\"query\":{\"bool\":{";
  // list writes one named array only when it has clauses and returns whether nothing has been
  // written yet, which decides the comma before the next array.
  const auto list = [&](std::string_view name, const std::vector<Clause>& clauses, bool first) {
    if (clauses.empty()) return first;
    if (!first) out += ',';
    appendQuoted(out, name);
    out += ":[";
    for (std::size_t i = 0; i < clauses.size(); ++i) {
      if (i) out += ',';
      appendClause(out, clauses[i].kind, kFields[clauses[i].field], rng);
    }
    out += ']';
    return false;
  };
  bool first = list("must", s.must, true);
  first = list("filter", s.filter, first);
  list("must_not", s.mustNot, first);
  out += "}}";
  // Whichever aggregation bit comes first opens the aggs object; it is closed once below.
  if (s.aggs & 1) out += ",\"aggs\":{\"by_host\":{\"terms\":{\"field\":\"host.name\",\"size\":10}}";
  if (s.aggs & 2) {
    out += (s.aggs & 1) ? "," : ",\"aggs\":{";
    out +=
        "\"over_time\":{\"date_histogram\":{\"field\":\"@timestamp\",\"fixed_interval\":\"30s\"},"
        "\"aggs\":{\"mean\":{\"avg\":{\"field\":\"latency_ms\"}}}}";
  }
  if (s.aggs) out += '}';
  if (s.sort) out += ",\"sort\":[{\"@timestamp\":{\"order\":\"desc\",\"unmapped_type\":\"boolean\"}}]";
  if (s.source == 1) out += ",\"_source\":{\"includes\":[\"@timestamp\",\"host.name\",\"message\"]}";
  if (s.source == 2) out += ",\"_source\":false";
  out += ",\"size\":";
  // Aggregating shapes ask for no hits; the others ask for 1 to 500.
  out += num(s.aggs ? 0 : rng.Range(1, 500));
  out += ",\"track_total_hits\":true}";
  return out;
}

std::string SearchAnswer(Rng& rng, std::size_t bytes, Hidden hidden, std::string_view scrollId) {
  std::string out = "{";
  // The scroll id goes first and counts toward bytes.
  if (!scrollId.empty()) {
    out += "\"_scroll_id\":\"";
    out += scrollId;
    out += "\",";
  }
  appendSearchMembers(out, rng, bytes, hidden);
  out += '}';
  return out;
}

std::string AsyncAnswer(Rng& rng, std::size_t bytes, std::string_view id, bool running) {
  // running sets both is_partial and is_running; start and expiry times are fixed.
  std::string out = "{\"id\":\"" + std::string(id) + "\",\"is_partial\":" + (running ? "true" : "false") +
                    ",\"is_running\":" + (running ? "true" : "false") +
                    ",\"start_time_in_millis\":1797500000000,\"expiration_time_in_millis\":1797932000000,"
                    "\"response\":{";
  appendSearchMembers(out, rng, bytes, Hidden::kNone);
  out += "}}";
  return out;
}

std::string CountAnswer(Rng& rng) {
  return "{\"count\":" + num(rng.Range(0, 5000000)) + "," + shards(rng, 0) + "}";
}

std::string Document(Rng& rng) {
  return "{\"@timestamp\":\"" + timestamp(rng) + "\",\"host\":{\"name\":\"" + std::string(word(rng)) +
         "\"},\"service\":{\"name\":\"checkout\"},\"message\":\"GET /api/v1/items/" +
         num(rng.Range(1, 99999)) + " " + num(rng.Chance(0.95) ? 200 : 503) +
         "\",\"latency_ms\":" + num(rng.Range(1, 3000)) + ",\"bytes\":" + num(rng.Range(100, 90000)) + "}";
}

std::string BulkBody(Rng& rng, std::size_t items, std::string_view index) {
  std::string out;
  // A capacity guess per item; the string grows past it when needed.
  out.reserve(items * 260);
  // Newline-delimited pairs as the bulk format needs: an action line, then a document line, each
  // ending in a newline.
  for (std::size_t i = 0; i < items; ++i) {
    // One item in five is a create, which also carries an id; an empty index leaves _index out of
    // the action.
    const bool create = rng.Chance(0.2);
    out += create ? "{\"create\":{" : "{\"index\":{";
    if (!index.empty()) {
      out += "\"_index\":\"";
      out += index;
      out += "\"";
    }
    if (create) {
      // The comma is needed only when _index was written before the id.
      out += index.empty() ? "" : ",";
      out += "\"_id\":\"" + LongId(rng, 20) + "\"";
    }
    out += "}}\n";
    out += Document(rng);
    out += '\n';
  }
  return out;
}

std::string BulkAnswer(Rng& rng, std::size_t items, std::size_t failed, std::string_view index) {
  std::string out =
      "{\"took\":" + num(rng.Range(1, 900)) + ",\"errors\":" + (failed ? "true" : "false") + ",\"items\":[";
  // The failed items are spread over the list.
  const std::size_t every = failed ? std::max<std::size_t>(1, items / failed) : 0;
  // With 10 items and 3 failed, every is 3, so items 0, 3 and 6 fail; with failed above items,
  // every is 1 and all items fail.
  std::size_t left = failed;
  // A bulk sent with no index in the body is answered with a fixed dated index.
  const std::string idx = index.empty() ? "logs-2026.12.17" : std::string(index);
  for (std::size_t i = 0; i < items; ++i) {
    if (i) out += ',';
    if (left > 0 && i % every == 0) {
      --left;
      // A failing item is a 429 rejection or a 409 conflict with equal chance.
      if (rng.Chance(0.5)) {
        out += "{\"index\":{\"_index\":\"" + idx + "\",\"_id\":\"" + LongId(rng, 20) +
               "\",\"status\":429,\"error\":{\"type\":\"es_rejected_execution_exception\",\"reason\":"
               "\"rejected execution of coordinating operation\"}}}";
      } else {
        out += "{\"create\":{\"_index\":\"" + idx + "\",\"_id\":\"" + LongId(rng, 20) +
               "\",\"status\":409,\"error\":{\"type\":\"version_conflict_engine_exception\",\"reason\":"
               "\"document already exists\"}}}";
      }
      continue;
    }
    out += "{\"index\":{\"_index\":\"" + idx + "\",\"_id\":\"" + LongId(rng, 20) +
           "\",\"_version\":1,\"result\":\"created\",\"_shards\":{\"total\":2,\"successful\":2,\"failed\":0},"
           "\"_seq_no\":" +
           num(rng.Range(0, 9999999)) + ",\"_primary_term\":1,\"status\":201}}";
  }
  out += "]}";
  return out;
}

std::string MsearchBody(const ShapeBook& shapes, Rng& rng, std::size_t searches) {
  std::string out;
  for (std::size_t i = 0; i < searches; ++i) {
    const std::size_t id = shapes.Pick(rng);
    out += "{\"index\":\"" + shapes.Index(id, rng) + "\"}\n";
    out += shapes.Body(id, rng);
    out += '\n';
  }
  return out;
}

std::string MsearchAnswer(Rng& rng, std::size_t searches, std::size_t failed, std::size_t bytes) {
  std::string out = "{\"took\":" + num(rng.Range(1, 3000)) + ",\"responses\":[";
  // Each successful answer gets an equal share of bytes: 10000 bytes over 4 searches gives 2500
  // each; the max keeps zero searches from dividing by zero.
  const std::size_t each = bytes / std::max<std::size_t>(1, searches);
  for (std::size_t i = 0; i < searches; ++i) {
    if (i) out += ',';
    // The first failed answers are 404 errors; the rest are full search answers.
    if (i < failed) {
      out +=
          "{\"error\":{\"root_cause\":[{\"type\":\"index_not_found_exception\",\"reason\":\"no such index "
          "[old-logs]\"}],\"type\":\"index_not_found_exception\",\"reason\":\"no such index [old-logs]\"},"
          "\"status\":404}";
      continue;
    }
    // Built in its own string so the size check in appendSearchMembers measures this answer alone.
    std::string one = "{";
    appendSearchMembers(one, rng, each, Hidden::kNone);
    out += one;
    out += ",\"status\":200}";
  }
  out += "]}";
  return out;
}

std::string GetAnswer(Rng& rng, std::string_view index, std::string_view id, bool found) {
  std::string out = "{\"_index\":\"" + std::string(index) + "\",\"_id\":\"" + std::string(id) + "\",";
  // A missing document carries only index, id and found.
  if (!found) return out + "\"found\":false}";
  return out + "\"_version\":" + num(rng.Range(1, 9)) + ",\"_seq_no\":" + num(rng.Range(0, 999999)) +
         ",\"_primary_term\":1,\"found\":true,\"_source\":" + Document(rng) + "}";
}

std::string MgetBody(Rng& rng, std::size_t ids) {
  std::string out = "{\"ids\":[";
  for (std::size_t i = 0; i < ids; ++i) {
    if (i) out += ',';
    appendQuoted(out, LongId(rng, 20));
  }
  return out + "]}";
}

std::string MgetAnswer(Rng& rng, std::string_view index, std::size_t ids) {
  std::string out = "{\"docs\":[";
  for (std::size_t i = 0; i < ids; ++i) {
    if (i) out += ',';
    // About nine documents in ten are found.
    out += GetAnswer(rng, index, LongId(rng, 20), rng.Chance(0.9));
  }
  return out + "]}";
}

std::string IndexAnswer(Rng& rng, std::string_view index) {
  return "{\"_index\":\"" + std::string(index) + "\",\"_id\":\"" + LongId(rng, 20) +
         "\",\"_version\":1,\"result\":\"created\"," + shards(rng, 0) +
         ",\"_seq_no\":" + num(rng.Range(0, 99999)) + ",\"_primary_term\":1}";
}

std::string SqlBody(Rng& rng) {
  // The escaped quotes around the index name stay as backslash-quote, which the JSON query string
  // needs.
  static constexpr std::string_view kQueries[] = {
      "SELECT host.name, COUNT(*) AS c FROM \\\"logs-*\\\" WHERE latency_ms > %u GROUP BY host.name ORDER BY "
      "c DESC",
      "SELECT order.status, SUM(price) FROM orders WHERE quantity >= %u GROUP BY order.status",
      "SELECT * FROM customers WHERE customer.tier = 'gold' AND country IN ('DE', 'FR', 'NL') LIMIT %u"};
  char buf[256];
  // One of the three templates, with its %u replaced by a number from 1 to 999.
  std::snprintf(buf, sizeof buf, kQueries[rng.Next() % 3].data(), static_cast<unsigned>(rng.Range(1, 999)));
  return "{\"query\":\"" + std::string(buf) + "\",\"fetch_size\":" + num(rng.Range(10, 1000)) + "}";
}

std::string SqlAnswer(Rng& rng, std::size_t bytes) {
  std::string out =
      "{\"columns\":[{\"name\":\"host.name\",\"type\":\"keyword\"},{\"name\":\"c\",\"type\":\"long\"}],"
      "\"rows\":[";
  // Rows are added while at least 40 bytes of room remain below the target.
  for (std::size_t i = 0; out.size() + 40 < bytes; ++i) {
    if (i) out += ',';
    out += "[\"" + std::string(word(rng)) + "-" + num(i) + "\"," + num(rng.Range(1, 99999)) + "]";
  }
  return out + "]}";
}

std::string CatIndicesAnswer(Rng& rng, std::size_t bytes) {
  std::string out = "[";
  for (std::size_t i = 0; out.size() + 10 < bytes; ++i) {
    if (i) out += ',';
    // Index names cycle through days 1 to 17.
    out += "{\"health\":\"green\",\"status\":\"open\",\"index\":\"logs-2026.12." + num(i % 17 + 1) +
           "\",\"uuid\":\"" + LongId(rng, 22) + "\",\"pri\":\"1\",\"rep\":\"1\",\"docs.count\":\"" +
           num(rng.Range(0, 90000000)) + "\",\"store.size\":\"" + num(rng.Range(0, 90000000000ULL)) + "\"}";
  }
  return out + "]";
}

std::string CatNodesAnswer(Rng& rng) {
  // A plain-text table, not JSON; node-1 alone is marked as master with a star.
  std::string out = "name heap.percent ram.percent cpu load_1m node.role master\n";
  for (int i = 1; i <= 6; ++i) {
    out += "node-" + num(i) + " " + num(rng.Range(10, 95)) + " " + num(rng.Range(30, 99)) + " " +
           num(rng.Range(0, 100)) + " " + num(rng.Range(0, 8)) + ".12 cdfhilmrstw " + (i == 1 ? "*" : "-") +
           "\n";
  }
  return out;
}

std::string ClusterHealthAnswer(Rng& rng) {
  return "{\"cluster_name\":\"prod-search\",\"status\":\"" +
         std::string(rng.Chance(0.9) ? "green" : "yellow") +
         "\",\"timed_out\":false,\"number_of_nodes\":6,\"number_of_data_nodes\":5,\"active_primary_"
         "shards\":" +
         num(rng.Range(100, 300)) +
         ",\"active_shards\":600,\"relocating_shards\":0,\"initializing_shards\":0,\"unassigned_shards\":0,"
         "\"delayed_unassigned_shards\":0,\"number_of_pending_tasks\":0,\"active_shards_percent_as_number\":"
         "100.0}";
}

std::string NodesStatsAnswer(Rng& rng, std::size_t bytes) {
  std::string out =
      "{\"_nodes\":{\"total\":6,\"successful\":6,\"failed\":0},\"cluster_name\":\"prod-search\","
      "\"nodes\":{";
  // Node entries are added until bytes is nearly reached, so a large target lists many nodes.
  for (std::size_t i = 0; out.size() + 10 < bytes; ++i) {
    if (i) out += ',';
    out += "\"" + LongId(rng, 22) + "\":{\"name\":\"node-" + num(i) +
           "\",\"jvm\":{\"mem\":{\"heap_used_in_bytes\":" + num(rng.Range(1, 1ULL << 34)) +
           ",\"heap_used_percent\":" + num(rng.Range(1, 99)) +
           "},\"gc\":{\"collectors\":{\"young\":{\"collection_count\":" + num(rng.Range(1, 99999)) +
           "}}}},\"os\":{\"cpu\":{\"percent\":" + num(rng.Range(0, 100)) + "}}}";
  }
  return out + "}}";
}

std::string LongId(Rng& rng, std::size_t bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=";
  std::string out(bytes, 'A');
  for (std::size_t i = 0; i < bytes; i += 8) {
    std::uint64_t r = rng.Next();
    // Each draw supplies 8 characters, one per byte taken modulo the 65-character alphabet; 20
    // characters need three draws, the last using 4 bytes.
    for (std::size_t k = i; k < std::min(bytes, i + 8); ++k, r >>= 8) out[k] = kAlphabet[(r & 0xff) % 65];
  }
  return out;
}

std::string ErrorAnswer(std::string_view type, std::string_view reason, int status) {
  // The same type and reason appear both as the root cause and at the top level.
  const std::string cause =
      "{\"type\":\"" + std::string(type) + "\",\"reason\":\"" + std::string(reason) + "\"}";
  return "{\"error\":{\"root_cause\":[" + cause + "],\"type\":\"" + std::string(type) + "\",\"reason\":\"" +
         std::string(reason) + "\"},\"status\":" + num(static_cast<std::uint64_t>(status)) + "}";
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // Level 1, and windowBits of 15 + 16 asks zlib for a gzip header and trailer instead of a zlib
  // wrapper.
  deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus a margin lets one deflate call with Z_FINISH take all input; total_out then
  // gives the real length.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Frame(const std::string& server, const HttpRequest& r) {
  // The body is compressed first so that Content-Length gives the compressed size.
  const std::string body = r.gzipBody ? Gzip(r.body) : r.body;
  std::string out = std::string(r.method) + " " + r.target + " HTTP/1.1\r\nHost: " + server + "\r\n";
  if (!r.userAgent.empty()) out += "User-Agent: " + std::string(r.userAgent) + "\r\n";
  if (!r.authorization.empty()) out += "Authorization: " + r.authorization + "\r\n";
  if (!r.opaqueId.empty()) out += "X-Opaque-Id: " + r.opaqueId + "\r\n";
  if (r.acceptGzip) out += "Accept-Encoding: gzip\r\n";
  // POST and PUT always carry Content-Type and Content-Length, even with an empty body, whose
  // length is then 0.
  if (!body.empty() || r.method == "POST" || r.method == "PUT") {
    out += "Content-Type: " + std::string(r.contentType) + "\r\n";
    if (r.gzipBody) out += "Content-Encoding: gzip\r\n";
    out += "Content-Length: " + num(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

std::string Frame(Rng& rng, const HttpAnswer& a) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {200, "OK"}, {201, "Created"}, {400, "Bad Request"}, {404, "Not Found"}, {429, "Too Many Requests"}};
  // Any status missing from the table gets the reason Error.
  std::string_view reason = "Error";
  for (const auto& [code, text] : kReasons) {
    if (code == a.status) reason = text;
  }
  const std::string body = a.gzip ? Gzip(a.body) : a.body;
  std::string out = "HTTP/1.1 " + num(static_cast<std::uint64_t>(a.status)) + " " + std::string(reason) +
                    "\r\nX-elastic-product: Elasticsearch\r\ncontent-type: " + std::string(a.contentType) +
                    "\r\n";
  if (a.gzip) out += "content-encoding: gzip\r\n";
  // Without chunking the whole body follows a content-length header.
  if (!a.chunked) return out + "content-length: " + num(body.size()) + "\r\n\r\n" + body;
  out += "transfer-encoding: chunked\r\n\r\n";
  char size[24];
  for (std::size_t off = 0; off < body.size();) {
    // Chunk sizes are drawn from 512 to 16384 and cut at the end; a 20000-byte body with draws of
    // 9000 and 15000 gives chunks of 2328 and 2af8 in hex.
    const std::size_t n = std::min<std::size_t>(body.size() - off, rng.Range(512, 16384));
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(body, off, n);
    out += "\r\n";
    off += n;
  }
  // The zero-size chunk ends the body; an empty body yields only this.
  return out + "0\r\n\r\n";
}

}  // namespace capgen
