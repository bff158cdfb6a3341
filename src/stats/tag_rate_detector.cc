#include "stats/tag_rate_detector.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "host/crc64.h"

namespace qv::stats::tagrate {

qv::Result<Detector> Detector::NewDetector(int64_t slots, uint32_t time_threshold, double max_rate,
                                           WallTime now) {
  qv::Result<Detector> out;
  // The rate comes from the configuration: an absurd one must give the sketch's size error, not an
  // overflowing conversion (a NaN leaves the size at `slots`).
  const double wanted = 2 * max_rate * time_threshold;
  int64_t size = slots;
  if (wanted > static_cast<double>(size))
    size = wanted < 0x1p62 ? static_cast<int64_t>(wanted) : std::numeric_limits<int64_t>::max();
  auto sketch = LastSeen32PSketch::NewSketch(size);
  if (!sketch.ok()) {
    out.err = sketch.err;
    return out;
  }
  out.value.sketch_ = std::move(sketch.value);
  out.value.rateDetector_ = ratedetector::Detector::New(max_rate, now);
  out.value.timeThreshold_ = time_threshold;
  return out;
}

bool Detector::AddTag(std::string_view name, std::string_view value, uint32_t now) {
  std::string text;
  text.reserve(name.size() + 1 + value.size());
  text.append(name).append("=").append(value);
  const auto seen = sketch_.LookupAndUpdate(qv::host::Crc64(text), now);
  // Unsigned on purpose: the window is measured in the sketch's 32-bit time.
  if (seen.certainty == SeenCertainty::Seen && seen.last > now - timeThreshold_) return false;
  rateDetector_.Inc(1, WallTime(std::chrono::seconds(now)));
  return true;
}

}  // namespace qv::stats::tagrate
