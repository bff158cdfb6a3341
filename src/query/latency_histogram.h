#pragma once
// The latency histogram of the per-digest metrics task: counted query durations per band, emitted
// once a second as one count point per band.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/sample.h"

namespace qv::query {

// One band: values up to and including `max` (seconds), labelled `unitStr`.
struct band {
  std::uint64_t count = 0;
  double max = 0;
  std::string unitStr;
};

// Bands in increasing order of bound, the last one unbounded. Owned by the metrics task.
struct histogram {
  std::string minUnitStr;  // the lower label of the first band
  std::string maxUnitStr;  // the label of the unbounded last band
  std::string padding;     // '0' characters: labels are left-padded to this width
  std::vector<band> bands;

  // Counts `seconds` in the first band whose bound is at least it; values up to 1 microsecond are
  // ignored.
  void Inc(double seconds);
  // One 'c' point per band: "host.totals.queries.latency.band_" + lower + "_" + upper + ".count", where
  // a band's lower label is the previous band's label (the first band's is minUnitStr) and every
  // label but the last band's own is left-padded with '0'.
  void AddSpecimen(telemetry::Sample& sample) const;
  // Zeroes every count.
  void Reset();
};

// A histogram of the given bands (bounds in increasing order) plus an unbounded band labelled
// `maxUnitStr`. The padding is as wide as the longest of `minWidth` and every label.
histogram newHistogram(std::size_t minWidth, std::string_view minUnitStr, std::string_view maxUnitStr,
                       std::vector<band> bands);

// The metrics task's histogram: 0us, 100us, 500us, 1000us, 5000us, 10000us, 20000us, 40000us,
// 80000us, 160000us, 320000us, 640000us, 1000000us, inf (labels padded to 9 characters).
histogram newLatencyHistogram();

}  // namespace qv::query
