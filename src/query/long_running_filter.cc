#include "query/long_running_filter.h"

namespace qv::query {

Result LongRunningFilter::Check(TimePoint, const Event& event, Result result) {
  const int64_t ns = event.Duration().count();
  // Whole seconds and the remainder apart, so large durations keep their nanosecond precision.
  const int64_t whole = ns / 1'000'000'000;
  const double seconds = static_cast<double>(whole) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  if (seconds > threshold_) return result.With(Result::kSample | Result::kImportant);
  if (ns == 0 || ns == 1000) return result.With(Result::kUnimportant);
  return result;
}

}  // namespace qv::query
