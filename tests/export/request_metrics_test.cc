/*
 * Feeds decoded exchanges into RequestMetrics and reads back the Prometheus families its Collect
 * builds. These are request, error, byte and row counters, a duration histogram, per-shape series
 * and the folded-series counter. Two limits are checked. With maxSeries, new label values past the
 * bound fold into other. With topShapes, only the slowest shapes keep their own series and the
 * rest are summed. The helpers look samples up by family name and a subset of labels.
 */
#include "export/request_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "export/exchange_event.h"

namespace qv::exporter {
namespace {

using testing::Exchange;
using testing::MakeEvent;

// The value of the sample of `family` whose labels include every pair of `labels`; -1 when none.
double valueOf(const std::vector<prometheus::MetricFamily>& families, const std::string& family,
               const std::map<std::string, std::string>& labels) {
  for (const prometheus::MetricFamily& f : families) {
    if (f.name != family) continue;
    // Returns the first sample whose labels contain every given pair; with an empty map, that is
    // the family's first sample.
    for (const prometheus::ClientMetric& m : f.metric) {
      std::size_t matched = 0;
      for (const auto& l : m.label) {
        auto it = labels.find(l.name);
        if (it != labels.end() && it->second == l.value) ++matched;
      }
      if (matched != labels.size()) continue;
      // For a histogram, the count of observations stands in for the value.
      if (f.type == prometheus::MetricType::Histogram) return double(m.histogram.sample_count);
      return f.type == prometheus::MetricType::Gauge ? m.gauge.value : m.counter.value;
    }
  }
  return -1;
}

// Number of samples in the named family, 0 when the family is absent.
std::size_t samples(const std::vector<prometheus::MetricFamily>& families, const std::string& family) {
  for (const auto& f : families) {
    if (f.name == family) return f.metric.size();
  }
  return 0;
}

TEST(RequestMetrics, CountsRequestsErrorsBytesRowsAndDurations) {
  RequestMetrics m({});
  Exchange ok;
  Exchange missing = ok;
  missing.status = 404;
  missing.error = "index_not_found_exception";
  missing.latency = std::chrono::milliseconds(40);
  Exchange bulk;
  bulk.verb = "bulk";
  bulk.index = "";
  bulk.digest = "POST /_bulk";
  bulk.queryId = 7;
  bulk.error = "bulk_item_errors";
  bulk.affected = 3;
  // Three searches (ok twice, missing once) with query id 42, and one bulk with an empty index.
  for (const Exchange& x : {ok, ok, missing, bulk}) m.Observe(*MakeEvent(x));

  const auto f = m.Collect();
  struct Case {
    std::string family;
    std::map<std::string, std::string> labels;
    double want;
  };
  // Sums over the three searches are 3 × 120 = 360 request bytes, 3 × 900 = 2700 response bytes
  // and 3 × 70 = 210 rows examined. The bulk's empty index stays an empty label.
  const Case cases[] = {
      {"qv_es_requests_total", {{"verb", "search"}, {"index", "logs_?_?_?"}}, 3},
      {"qv_es_requests_total", {{"verb", "bulk"}, {"index", ""}}, 1},
      {"qv_es_request_errors_total", {{"verb", "search"}, {"error", "index_not_found_exception"}}, 1},
      {"qv_es_request_errors_total", {{"verb", "bulk"}, {"error", "bulk_item_errors"}}, 1},
      {"qv_es_request_duration_seconds", {{"verb", "search"}}, 3},
      {"qv_es_request_bytes_total", {{"verb", "search"}, {"direction", "request"}}, 360},
      {"qv_es_request_bytes_total", {{"verb", "search"}, {"direction", "response"}}, 2700},
      {"qv_es_rows_total", {{"verb", "search"}, {"kind", "examined"}}, 210},
      {"qv_es_rows_total", {{"verb", "bulk"}, {"kind", "affected"}}, 3},
      {"qv_es_query_shape_requests_total", {{"query_id", "42"}, {"verb", "search"}}, 3},
      {"qv_es_query_shape_info", {{"query_id", "42"}, {"shape", "POST /{index}/_search"}}, 1},
      {"qv_es_series_folded_total", {}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(valueOf(f, c.family, c.labels), c.want) << c.family;

  // The histogram: 1.5 ms twice falls in le=0.0025, 40 ms in le=0.05.
  for (const auto& fam : f) {
    if (fam.name != "qv_es_request_duration_seconds") continue;
    for (const auto& metric : fam.metric) {
      // Picks the search series by its first label.
      if (metric.label[0].value != "search") continue;
      // One bucket per bound in kDurationBuckets, plus the +Inf bucket at the end.
      ASSERT_EQ(metric.histogram.bucket.size(), kDurationBuckets.size() + 1);
      EXPECT_EQ(metric.histogram.bucket[1].cumulative_count, 0u);  // le=0.001
      EXPECT_EQ(metric.histogram.bucket[2].cumulative_count, 2u);  // le=0.0025
      EXPECT_EQ(metric.histogram.bucket[6].cumulative_count, 3u);  // le=0.05
      EXPECT_TRUE(std::isinf(metric.histogram.bucket.back().upper_bound));
      // 1.5 + 1.5 + 40 ms = 43 ms, that is 0.043 s.
      EXPECT_NEAR(metric.histogram.sample_sum, 0.043, 1e-9);
    }
  }
}

TEST(RequestMetrics, SeriesBoundFoldsNewIndicesErrorsAndShapesIntoOther) {
  RequestMetrics m({.maxSeries = 6, .topShapes = 100});
  // The first index takes a request series and a shape's three; the next two a request series each,
  // their shapes no longer fit; then nothing new fits.
  for (int i = 0; i < 5; ++i) {
    Exchange x;
    x.index = "idx" + std::string(1, char('a' + i));
    x.queryId = 100 + static_cast<std::uint64_t>(i);
    x.error = i >= 3 ? "search_phase_execution_exception" : "";
    m.Observe(*MakeEvent(x));
  }
  const auto f = m.Collect();
  EXPECT_LE(m.Series(), 6u);
  EXPECT_EQ(valueOf(f, "qv_es_requests_total", {{"index", "idxa"}}), 1);
  EXPECT_EQ(valueOf(f, "qv_es_requests_total", {{"index", "idxb"}}), 1);
  EXPECT_EQ(valueOf(f, "qv_es_requests_total", {{"index", "idxc"}}), 1);
  // idxd and idxe no longer fit in the 6 series, so both count under other, and their errors under
  // index and error other.
  EXPECT_EQ(valueOf(f, "qv_es_requests_total", {{"index", "other"}}), 2);
  EXPECT_EQ(valueOf(f, "qv_es_request_errors_total", {{"index", "other"}, {"error", "other"}}), 2);
  // Every shape but the first is folded (ids 101 to 104), which makes four requests.
  EXPECT_EQ(valueOf(f, "qv_es_query_shape_requests_total", {{"query_id", "other"}}), 4);
  EXPECT_GT(valueOf(f, "qv_es_series_folded_total", {}), 0);
}

TEST(RequestMetrics, ShowsTheTopShapesByTimeAndSumsTheRest) {
  // Latencies are 100, 200, 300 and 400 ms for ids 1 to 4. With room for two, ids 4 and 3 are
  // shown, and ids 1 and 2 fold into other: 0.1 + 0.2 = 0.3 s.
  RequestMetrics m({.maxSeries = 10000, .topShapes = 2});
  for (int i = 1; i <= 4; ++i) {
    Exchange x;
    x.queryId = static_cast<std::uint64_t>(i);
    x.latency = std::chrono::milliseconds(i * 100);
    m.Observe(*MakeEvent(x));
  }
  const auto f = m.Collect();
  EXPECT_EQ(samples(f, "qv_es_query_shape_info"), 2u);
  EXPECT_EQ(valueOf(f, "qv_es_query_shape_requests_total", {{"query_id", "4"}}), 1);
  EXPECT_EQ(valueOf(f, "qv_es_query_shape_requests_total", {{"query_id", "3"}}), 1);
  // A folded shape has no sample of its own.
  EXPECT_EQ(valueOf(f, "qv_es_query_shape_requests_total", {{"query_id", "1"}}), -1);
  EXPECT_NEAR(valueOf(f, "qv_es_query_shape_duration_seconds_total", {{"query_id", "other"}}), 0.3, 1e-9);
}

TEST(RequestMetrics, ShapeInfoIsCutToAValidPrefix) {
  RequestMetrics m({});
  Exchange x;
  x.digest = std::string(199, 'a') + "\xc3\xa9" + std::string(50, 'b');  // é straddles byte 200
  m.Observe(*MakeEvent(x));
  for (const auto& fam : m.Collect()) {
    if (fam.name == "qv_es_query_shape_info") {
      // The shape label stops before the two-byte character rather than splitting it, leaving just
      // the 199 a's.
      EXPECT_EQ(fam.metric.at(0).label.at(1).value, std::string(199, 'a'));
    }
  }
}

}  // namespace
}  // namespace qv::exporter
