/*
 * Builds the limit filter and applies it per wall-clock minute. Important samples draw on a
 * per-minute budget, and ordinary ones also pass at most once per query ID per minute, tracked in
 * the sketch.
 */
#include "query/limit_filter.h"

#include <chrono>
#include <limits>
#include <utility>

#include "log/log.h"

namespace qv::query {

qv::Result<std::unique_ptr<Filter>> LimitFilter::New(int64_t n) {
  qv::Result<std::unique_ptr<Filter>> out;
  if (n < 1) {
    out.value = std::make_unique<DummyFilter>();
    return out;
  }
  auto sketch = stats::LastSeen32Sketch::NewSketch(n);
  if (!sketch.ok()) {
    out.err = sketch.err;
    return out;
  }
  // Sketch sizes are far below 2^32, so the budget fits.
  out.value = std::make_unique<LimitFilter>(std::move(sketch.value), static_cast<uint32_t>(n));
  return out;
}

LimitFilter::LimitFilter(stats::LastSeen32Sketch sampled, uint32_t max)
    : sampled_(std::move(sampled)), remaining_(max), auditedRemaining_(max), max_(max) {}

Result LimitFilter::Check(TimePoint now, const Event& event, Result result) {
  if (!result.Sample() || !result.Important()) return result;
  const bool audit = result.Audit();
  uint32_t& counter = audit ? auditedRemaining_ : remaining_;
  const int64_t unix_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto minute = static_cast<uint32_t>(unix_seconds / 60);
  const Result withheld = result.Without(Result::kSample).With(Result::kRateLimited);
  // A new minute refills both budgets before this event is counted, so the budget never refuses
  // the first event of a minute. With max 2, three ordinary important events of distinct families
  // in one minute let two pass and withhold the third.
  if (minute != last_) {
    last_ = minute;
    remaining_ = max_;
    auditedRemaining_ = max_;
  } else if (counter == 0) {
    QV_DEBUGF("rate limiting sample for %016x/%s", event.QueryID(), event.Action());
    return withheld;
  }
  if (!audit) {
    // A family already let through this minute is withheld without spending budget.
    if (sampled_.Lookup(event.QueryID()) == last_) return withheld;
    sampled_.Update(event.QueryID(), last_);
  }
  --counter;
  return result;
}

}  // namespace qv::query
