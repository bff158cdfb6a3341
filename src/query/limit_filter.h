#pragma once
// Caps the number of important samples per minute.

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "query/filter.h"
#include "stats/lastseen32_sketch.h"

namespace qv::query {

// Within one wall-clock minute at most `max` important samples pass, and an ordinary important family
// at most once; audited samples have their own budget of `max` per minute and no per-family limit. A
// withheld sample loses kSample and gains kRateLimited. Owned by the sampling task; starts empty on
// every start of that task.
class LimitFilter final : public Filter {
 public:
  // A DummyFilter when n < 1 (no limit), else a LimitFilter whose budgets and sketch size are n.
  // Fails only when n is too large for a sketch ("NewSketch unsupported size").
  static qv::Result<std::unique_ptr<Filter>> New(int64_t n);

  // Budgets of `max` per minute; `sampled` remembers the minute each family was last let through.
  LimitFilter(stats::LastSeen32Sketch sampled, uint32_t max);

  Result Check(TimePoint now, const Event& event, Result result) override;

 private:
  stats::LastSeen32Sketch sampled_;  // per query ID, the minute it was last let through
  uint32_t last_ = 0;                // the current minute
  uint32_t remaining_;
  uint32_t auditedRemaining_;
  uint32_t max_;
};

}  // namespace qv::query
