/*
 * Builds the latency histogram, counts durations into the first band whose bound holds them, and
 * emits one count point per band whose labels come from neighbouring bands; Reset zeroes the
 * counts between emissions.
 */
#include "query/latency_histogram.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace qv::query {
namespace {

constexpr double kIgnoredUpTo = 0.000001;  // seconds

// Left-pads the label by prefixing the unused tail of padding: with padding "000000000", "100us"
// becomes "0000100us"; a label at least as long is returned as it stands.
std::string padded(const std::string& padding, std::string_view label) {
  if (label.size() >= padding.size()) return std::string(label);
  return padding.substr(label.size()) + std::string(label);
}

}  // namespace

histogram newHistogram(std::size_t minWidth, std::string_view minUnitStr, std::string_view maxUnitStr,
                       std::vector<band> bands) {
  // The appended infinite bound means Inc finds a band for every value above the cutoff.
  bands.push_back(band{0, std::numeric_limits<double>::infinity(), std::string(maxUnitStr)});
  std::size_t width = std::max({minWidth, minUnitStr.size(), maxUnitStr.size()});
  for (const band& b : bands) width = std::max(width, b.unitStr.size());
  return histogram{std::string(minUnitStr), std::string(maxUnitStr), std::string(width, '0'),
                   std::move(bands)};
}

histogram newLatencyHistogram() {
  return newHistogram(9, "0us", "inf",
                      {
                          {0, 0.0001, "100us"},
                          {0, 0.0005, "500us"},
                          {0, 0.001, "1000us"},
                          {0, 0.005, "5000us"},
                          {0, 0.01, "10000us"},
                          {0, 0.02, "20000us"},
                          {0, 0.04, "40000us"},
                          {0, 0.08, "80000us"},
                          {0, 0.16, "160000us"},
                          {0, 0.32, "320000us"},
                          {0, 0.64, "640000us"},
                          {0, 1.0, "1000000us"},
                      });
}

void histogram::Inc(double seconds) {
  // The negated comparison also ignores NaN, zero and negative durations.
  if (!(seconds > kIgnoredUpTo)) return;
  for (band& b : bands) {
    if (b.max >= seconds) {
      ++b.count;
      return;
    }
  }
}

void histogram::AddSpecimen(telemetry::Sample& sample) const {
  std::string lower = padded(padding, minUnitStr);
  for (std::size_t i = 0; i < bands.size(); ++i) {
    // The unbounded band's own label stays unpadded, so the points run from
    // band_0000000us_0000100us to band_1000000us_inf.
    const bool last = i + 1 == bands.size();
    std::string upper = last ? bands[i].unitStr : padded(padding, bands[i].unitStr);
    sample.Set("host.totals.queries.latency.band_" + lower + "_" + upper + ".count",
               static_cast<double>(bands[i].count), telemetry::kTypeCount);
    lower = std::move(upper);
  }
}

void histogram::Reset() {
  for (band& b : bands) b.count = 0;
}

}  // namespace qv::query
