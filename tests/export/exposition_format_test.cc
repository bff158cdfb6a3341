/*
 * Checks content negotiation between the Prometheus text format and OpenMetrics. It also checks
 * how each serializer names counters, escapes label values and ends its output. The same three
 * families feed both formats: a labelled counter, a histogram and an unlabelled gauge.
 */
#include "export/exposition_format.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv::exporter {
namespace {

std::vector<prometheus::MetricFamily> families() {
  prometheus::MetricFamily c{"qv_es_requests_total", "Requests.", prometheus::MetricType::Counter, {}};
  prometheus::ClientMetric m;
  // The index value holds a quote, a backslash and a newline, each of which must come out escaped.
  m.label = {{"index", "a\"b\\c\nd"}, {"verb", "search"}};
  m.counter.value = 3;
  c.metric.push_back(m);
  prometheus::MetricFamily h{
      "qv_es_request_duration_seconds", "Durations.", prometheus::MetricType::Histogram, {}};
  prometheus::ClientMetric hm;
  hm.label = {{"verb", "get"}};
  hm.histogram.sample_count = 2;
  hm.histogram.sample_sum = 0.25;
  // Cumulative counts: one sample at or below 0.1, both at or below +Inf.
  hm.histogram.bucket = {{1, 0.1}, {2, std::numeric_limits<double>::infinity()}};
  h.metric.push_back(hm);
  prometheus::MetricFamily g{"qv_es_connections_open", "Open.", prometheus::MetricType::Gauge, {}};
  prometheus::ClientMetric gm;
  gm.gauge.value = 7;
  g.metric.push_back(gm);
  return {c, h, g};
}

TEST(ExpositionFormat, NegotiatesOpenMetricsOnlyWhenAsked) {
  struct Case {
    std::string accept;
    ExpositionFormat want;
  };
  // Only an Accept header that ranks OpenMetrics highest picks it. An empty header, or one naming
  // only text and wildcards, gives the text format.
  const Case cases[] = {
      {"", ExpositionFormat::kText},
      {"text/plain;version=0.0.4;q=0.3,*/*;q=0.2", ExpositionFormat::kText},
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       ExpositionFormat::kOpenMetrics},
  };
  for (const Case& c : cases) EXPECT_EQ(NegotiateFormat(c.accept), c.want) << c.accept;
}

TEST(ExpositionFormat, OpenMetricsNamesCountersWithoutTotalAndEnds) {
  // OpenMetrics drops _total from the counter's TYPE and HELP names but keeps it on the sample. It
  // puts TYPE before HELP and closes with # EOF.
  const std::string want =
      "# TYPE qv_es_requests counter\n"
      "# HELP qv_es_requests Requests.\n"
      "qv_es_requests_total{index=\"a\\\"b\\\\c\\nd\",verb=\"search\"} 3\n"
      "# TYPE qv_es_request_duration_seconds histogram\n"
      "# HELP qv_es_request_duration_seconds Durations.\n"
      "qv_es_request_duration_seconds_bucket{verb=\"get\",le=\"0.1\"} 1\n"
      "qv_es_request_duration_seconds_bucket{verb=\"get\",le=\"+Inf\"} 2\n"
      "qv_es_request_duration_seconds_count{verb=\"get\"} 2\n"
      "qv_es_request_duration_seconds_sum{verb=\"get\"} 0.25\n"
      "# TYPE qv_es_connections_open gauge\n"
      "# HELP qv_es_connections_open Open.\n"
      "qv_es_connections_open 7\n"
      "# EOF\n";
  EXPECT_EQ(Serialize(families(), ExpositionFormat::kOpenMetrics), want);
}

TEST(ExpositionFormat, TextFormatKeepsTheFamilyNames) {
  const std::string text = Serialize(families(), ExpositionFormat::kText);
  EXPECT_NE(text.find("# TYPE qv_es_requests_total counter\n"), std::string::npos) << text;
  EXPECT_NE(text.find("qv_es_request_duration_seconds_bucket{verb=\"get\",le=\"+Inf\"} 2\n"),
            std::string::npos)
      << text;
  // The text format has no end marker.
  EXPECT_EQ(text.find("# EOF"), std::string::npos);
}

}  // namespace
}  // namespace qv::exporter
