/*
 * Builds the report document from an Aggregator and a CaptureHealth. The JSON sections are report,
 * totals, capture, shapes, the verb, index family, client and user breakdowns, errors and
 * per_second, and the renderers read them by these keys. Rates, means and shares are rounded here,
 * so every format shows the same figures. Each ranked shape carries its non-empty histogram
 * buckets and its series rebinned to a common bin width.
 */
#include "report/report_document.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace qv::report {
namespace {

// Rounds to the nearest multiple of unit: Round(3.14159, 0.01) gives 3.14, within floating-point
// error.
double Round(double v, double unit) { return static_cast<double>(std::llround(v / unit)) * unit; }

Json CountsJson(const Counts& counts) {
  Json j = Json::object();
  for (const auto& [name, n] : counts) j[name] = n;
  return j;
}

// The mean is rounded to 0.1 µs, and an empty tally gets 0 instead of a division by zero.
Json TallyJson(const Tally& t) {
  return Json{
      {"count", t.count},
      {"error_count", t.errors},
      {"errors", CountsJson(t.errorCodes)},
      {"latency_us",
       {{"sum", t.sumUs},
        {"mean", t.count ? Round(static_cast<double>(t.sumUs) / static_cast<double>(t.count), 0.1) : 0.0},
        {"max", t.maxUs}}}};
}

Json GroupsJson(const std::map<std::string, Tally, std::less<>>& groups) {
  Json j = Json::object();
  for (const auto& [name, t] : groups) j[name] = TallyJson(t);
  return j;
}

// The three largest entries of counts, each as an object holding the name under the given key plus
// its count.
Json TopJson(const BoundedCounts& counts, const char* key) {
  Json j = Json::array();
  for (const auto& [name, n] : counts.Top(3)) j.push_back({{key, name}, {"count", n}});
  return j;
}

}  // namespace

// Any value other than the three named ones, kTime included, falls through to "time".
std::string_view RankByName(RankBy by) {
  switch (by) {
    case RankBy::kCount:
      return "count";
    case RankBy::kP99:
      return "p99";
    case RankBy::kErrors:
      return "errors";
    case RankBy::kTime:
      break;
  }
  return "time";
}

std::string UtcText(std::int64_t ns) {
  // Uses floor division, so the fraction below is never negative: -1 ns gives second -1 and a
  // fraction of 999999 µs, one microsecond before the epoch.
  const std::int64_t s = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
  const auto t = static_cast<std::time_t>(s);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((ns - s * 1000000000) / 1000));
  return buf;
}

Json ReportDocument(const Aggregator& agg, const CaptureHealth& health, const DocumentSettings& settings) {
  Json doc;
  doc["report"] = {{"format_version", 1},           {"captures", settings.captures},
                   {"bindings", settings.bindings}, {"ranked_by", RankByName(settings.by)},
                   {"shapes_listed", settings.top}, {"percentiles_exact", agg.Exact()}};

  const std::uint64_t n = agg.Exchanges();
  // Seconds from the first to the last exchange; 0 when there are no exchanges or all of them
  // share one timestamp.
  const double spanS = n ? static_cast<double>(agg.LastNs() - agg.FirstNs()) / 1e9 : 0.0;
  std::uint64_t peak = 0;
  std::int64_t peakAt = 0;
  for (const auto& [sec, st] : agg.Seconds()) {
    // The strict comparison keeps the first second of a tie as peak_at.
    if (st.requests > peak) {
      peak = st.requests;
      peakAt = sec;
    }
  }
  const Distribution& lat = agg.LatencyUs();
  Json totals;
  totals["start"] = n ? Json(UtcText(agg.FirstNs())) : Json(nullptr);
  totals["end"] = n ? Json(UtcText(agg.LastNs())) : Json(nullptr);
  totals["span_s"] = Round(spanS, 0.000001);
  totals["exchanges"] = n;
  totals["requests_per_s"] = {
      {"mean", spanS > 0 ? Round(static_cast<double>(n) / spanS, 0.01) : static_cast<double>(n)},
      {"peak", peak},
      {"peak_at", n ? Json(UtcText(peakAt * 1000000000)) : Json(nullptr)}};
  totals["error_count"] = agg.Total().errors;
  totals["errors"] = CountsJson(agg.Total().errorCodes);
  totals["latency_us"] = {{"p50", lat.Percentile(0.5)},
                          {"p95", lat.Percentile(0.95)},
                          {"p99", lat.Percentile(0.99)},
                          {"p999", lat.Percentile(0.999)},
                          {"max", lat.Max()},
                          {"sum", lat.Sum()}};
  totals["bytes"] = {{"requests", health.requestBytes}, {"responses", health.responseBytes}};
  totals["connections"] = health.connections;
  totals["clients"] = agg.ClientCount();
  totals["shapes"] = agg.ShapeCount();
  totals["outside_window"] = agg.OutsideWindow();
  doc["totals"] = std::move(totals);

  doc["capture"] = {{"exchanges_lost_gap", health.exchangesLostToGaps},
                    {"exchanges_lost_other", health.exchangesLostOther},
                    {"bytes_uncaptured", health.bytesUncaptured},
                    {"messages_unparseable", health.messagesUnparseable},
                    {"bytes_skipped", health.bytesSkipped},
                    {"events_dropped", health.eventsDropped},
                    {"tls_connections", health.tlsConnections},
                    {"notes", health.notes}};

  // Wide captures put several seconds into one bin of a shape's series: a power of two of seconds, so
  // that the shapes' own bins (see ShapeStats::series) add up into it exactly.
  const std::int64_t firstSec = agg.Seconds().empty() ? 0 : agg.Seconds().begin()->first;
  const std::int64_t lastSec = agg.Seconds().empty() ? 0 : agg.Seconds().rbegin()->first;
  std::int64_t spanBin = 1;
  while ((lastSec - firstSec) / spanBin >= static_cast<std::int64_t>(kMaxSeriesPoints)) spanBin *= 2;
  // Each shape's share_of_time is its latency sum divided by this; the share is 0 when nothing was
  // summed.
  const double totalTime = static_cast<double>(lat.Sum());
  Json shapes = Json::array();
  std::size_t rank = 0;
  for (const ShapeStats* s : agg.Ranked(settings.by, settings.top)) {
    Json j;
    j["rank"] = ++rank;
    j["query_id"] = std::to_string(s->queryId);
    j["digest"] = s->digest;
    j["digest_truncated"] = s->digestTruncated;
    j["verb"] = s->verb;
    j["indices"] = s->indices;
    j["count"] = s->latencyUs.Count();
    j["share_of_time"] =
        totalTime > 0 ? Round(static_cast<double>(s->latencyUs.Sum()) / totalTime, 0.0001) : 0.0;
    j["rate_per_s"] = spanS > 0 ? Round(static_cast<double>(s->latencyUs.Count()) / spanS, 0.001) : 0.0;
    j["error_count"] = s->errors;
    j["errors"] = CountsJson(s->errorCodes);
    j["latency_us"] = {{"p50", s->latencyUs.Percentile(0.5)},
                       {"p95", s->latencyUs.Percentile(0.95)},
                       {"p99", s->latencyUs.Percentile(0.99)},
                       {"max", s->latencyUs.Max()},
                       {"sum", s->latencyUs.Sum()}};
    j["took_ms"] = {{"count", s->tookMs.Count()},
                    {"p50", s->tookMs.Percentile(0.5)},
                    {"p99", s->tookMs.Percentile(0.99)},
                    {"max", s->tookMs.Max()}};
    j["rows"] = {{"sent", s->rowsSent}, {"examined", s->rowsExamined}, {"affected", s->rowsAffected}};
    j["bytes"] = {{"requests", s->requestBytes}, {"responses", s->responseBytes}};
    j["top_clients"] = TopJson(s->clients, "client");
    j["top_users"] = TopJson(s->users, "user");
    j["example"] = s->example;
    Json hist = Json::array();
    for (std::size_t i = 0; i < LogBuckets::kBuckets; ++i) {
      // Only non-empty buckets are listed, in ascending order of bound; HistogramSvg relies on
      // that order to merge them.
      if (s->histogram.Count(i))
        hist.push_back({{"le", LogBuckets::Upper(i)}, {"count", s->histogram.Count(i)}});
    }
    j["histogram_us"] = std::move(hist);
    // Takes the wider of the common bin and the shape's own bin, so none of the shape's entries is
    // split.
    const std::int64_t bin = std::max(spanBin, s->seriesBinS);
    Json series = Json::array();
    std::int64_t at = 0;
    std::uint64_t req = 0, err = 0;
    for (const auto& [from, re] : s->series) {
      // FloorDiv maps each entry's start down to its bin. Consecutive entries in one bin add up,
      // and a bin is emitted as [start, requests, errors] when the next entry falls in another
      // bin.
      const std::int64_t b = FloorDiv(from, bin) * bin;
      if (req > 0 && b != at) {
        series.push_back({at, req, err});
        req = err = 0;
      }
      at = b;
      req += re.first;
      err += re.second;
    }
    if (req > 0) series.push_back({at, req, err});
    j["series_bin_s"] = bin;
    j["series"] = std::move(series);
    shapes.push_back(std::move(j));
  }
  doc["shapes"] = std::move(shapes);

  doc["verbs"] = GroupsJson(agg.Verbs());
  doc["index_families"] = GroupsJson(agg.IndexFamilies());
  doc["clients"] = GroupsJson(agg.Clients());
  doc["users"] = GroupsJson(agg.Users());
  doc["errors"] = CountsJson(agg.Total().errorCodes);
  Json perSecond = Json::array();
  for (const auto& [sec, st] : agg.Seconds()) {
    // The p99 for each second is the upper bound of its LogBuckets bucket, not an exact value.
    perSecond.push_back({{"t", sec},
                         {"requests", st.requests},
                         {"errors", st.errors},
                         {"p99_us", st.latency.PercentileUpper(0.99)}});
  }
  doc["per_second"] = std::move(perSecond);
  return doc;
}

}  // namespace qv::report
