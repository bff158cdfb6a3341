#pragma once
// Samples every request slower than a threshold.

#include "query/filter.h"

namespace qv::query {

// Adds kSample and kImportant when the duration in seconds exceeds the threshold; marks durations of
// exactly 0 or 1000 ns (placeholders of handlers that could not time the request) unimportant.
class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double threshold_seconds) : threshold_(threshold_seconds) {}

  Result Check(TimePoint now, const Event& event, Result result) override;

 private:
  double threshold_;
};

}  // namespace qv::query
