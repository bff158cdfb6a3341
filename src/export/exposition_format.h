#pragma once
// The two text formats a scraper may ask for: the Prometheus text format 0.0.4 (written by
// prometheus-cpp's serializer) and OpenMetrics 1.0.0 (counters named without "_total" in their
// metadata, "# EOF" at the end).

#include <prometheus/metric_family.h>

#include <string>
#include <string_view>
#include <vector>

namespace qv::exporter {

enum class ExpositionFormat { kText, kOpenMetrics };

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// The format a request's Accept header asks for: OpenMetrics when it names it, else the text format.
ExpositionFormat NegotiateFormat(std::string_view accept);

std::string Serialize(const std::vector<prometheus::MetricFamily>& families, ExpositionFormat format);

}  // namespace qv::exporter
