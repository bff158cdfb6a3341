/*
 * Serializes metric families in the format a scrape asked for. The text format is left to
 * prometheus-cpp's TextSerializer, while OpenMetrics is written here by openMetrics. For each
 * family it writes TYPE and HELP lines, then one line per sample through appendSample, which
 * escapes label values with appendEscaped and formats numbers with appendValue. NegotiateFormat
 * picks the format from the Accept header alone.
 */
#include "export/exposition_format.h"

#include <prometheus/text_serializer.h>

#include <charconv>
#include <cmath>
#include <sstream>

namespace qv::exporter {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

void appendValue(std::string& out, double v) {
  // NaN and the infinities are spelled the way the exposition formats expect.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
    out += std::to_string(static_cast<long long>(v));
  } else {
    char buf[32];
    // The shortest text that reads back as the same double.
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
  }
}

void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    // Only backslash, double quote and line feed are escaped, as label values require; every other
    // byte passes through unchanged.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<ClientMetric::Label>& labels, const char* extraName, double extraValue,
                  double value) {
  out += name;
  out += suffix;
  // Braces are written only when there is a label or the extra one, and the extra label comes
  // after the family's labels.
  if (!labels.empty() || extraName != nullptr) {
    out += '{';
    bool first = true;
    for (const ClientMetric::Label& l : labels) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      appendEscaped(out, l.value);
      out += '"';
    }
    if (extraName != nullptr) {
      if (!first) out += ',';
      out += extraName;
      out += "=\"";
      // The extra label's number is written as text, so 0.5 gives le="0.5" and infinity gives
      // le="+Inf".
      appendValue(out, extraValue);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  appendValue(out, value);
  out += '\n';
}

std::string_view typeName(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Histogram:
      return "histogram";
    case MetricType::Summary:
      return "summary";
    default:
      return "unknown";
  }
}

std::string openMetrics(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& f : families) {
    std::string_view name = f.name;
    std::string_view suffix;
    // OpenMetrics metadata names a counter without "_total", and its samples add the suffix back.
    // "qv_es_rows_total" gives "# TYPE qv_es_rows counter" with samples named qv_es_rows_total. A
    // counter whose name lacks the suffix keeps its full name in the metadata and gets "_total" on
    // its samples.
    if (f.type == MetricType::Counter && name.ends_with("_total")) {
      // 6 is the length of "_total".
      name.remove_suffix(6);
      suffix = "_total";
    } else if (f.type == MetricType::Counter) {
      suffix = "_total";
    }
    out += "# TYPE ";
    out += name;
    out += ' ';
    out += typeName(f.type);
    out += "\n# HELP ";
    out += name;
    out += ' ';
    out += f.help;
    out += '\n';
    // Summaries and any other type fall to the default branch and write the untyped value under
    // the plain name.
    for (const ClientMetric& m : f.metric) {
      switch (f.type) {
        case MetricType::Counter:
          appendSample(out, name, suffix, m.label, nullptr, 0, m.counter.value);
          break;
        case MetricType::Histogram:
          // Each bucket is written as its cumulative count, with its upper bound as le. No +Inf
          // bucket is added here; there is one only if the family holds it.
          for (const ClientMetric::Bucket& b : m.histogram.bucket) {
            appendSample(out, name, "_bucket", m.label, "le", b.upper_bound, double(b.cumulative_count));
          }
          appendSample(out, name, "_count", m.label, nullptr, 0, double(m.histogram.sample_count));
          appendSample(out, name, "_sum", m.label, nullptr, 0, m.histogram.sample_sum);
          break;
        case MetricType::Gauge:
          appendSample(out, name, "", m.label, nullptr, 0, m.gauge.value);
          break;
        default:
          appendSample(out, name, "", m.label, nullptr, 0, m.untyped.value);
          break;
      }
    }
  }
  // OpenMetrics requires the exposition to end with this line.
  out += "# EOF\n";
  return out;
}

}  // namespace

ExpositionFormat NegotiateFormat(std::string_view accept) {
  // This is a plain substring test. Any Accept that names the OpenMetrics type picks it, whatever
  // its q-value, and an empty header gives the text format.
  return accept.find("application/openmetrics-text") != std::string_view::npos
             ? ExpositionFormat::kOpenMetrics
             : ExpositionFormat::kText;
}

std::string Serialize(const std::vector<MetricFamily>& families, ExpositionFormat format) {
  if (format == ExpositionFormat::kOpenMetrics) return openMetrics(families);
  std::ostringstream out;
  // The serializer writes to a stream, and moving the string out of the ostringstream avoids a
  // copy.
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

}  // namespace qv::exporter
