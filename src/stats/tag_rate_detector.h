#pragma once
// A detector of a sustained high rate of new query tags.

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "stats/lastseen32p_sketch.h"
#include "stats/rate_detector.h"

namespace qv::stats::tagrate {

// Counts a tag (name and value) as new unless the last-seen sketch says it was seen less than the time
// threshold ago, and feeds each new one to a rate detector whose threshold is the maximal rate.
// Owned by one task; no locking.
class Detector {
 public:
  using WallTime = ratedetector::Detector::WallTime;

  // A sketch of max(slots, 2 * max_rate * time_threshold) keys; fails where the sketch cannot be that
  // large ("NewSketch unsupported size"). `now` starts the rate detector's priming.
  static qv::Result<Detector> NewDetector(int64_t slots, uint32_t time_threshold, double max_rate,
                                          WallTime now);

  // Records a sighting at `now` (Unix seconds); true when it counted as a new tag.
  bool AddTag(std::string_view name, std::string_view value, uint32_t now);

  bool HighRate() const { return rateDetector_.HighRate(); }
  bool Primed(WallTime now) const { return rateDetector_.Primed(now); }
  double RealRate() const { return rateDetector_.RealRate(); }

  const LastSeen32PSketch& Sketch() const { return sketch_; }

 private:
  LastSeen32PSketch sketch_;
  ratedetector::Detector rateDetector_;
  uint32_t timeThreshold_ = 0;
};

}  // namespace qv::stats::tagrate
