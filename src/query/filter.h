#pragma once
// The sample-filter interface and the filter that stands for one switched off.

#include "query/event.h"
#include "query/result.h"

namespace qv::query {

// One step of the sampling decision. Filters keep state in their own members and take no lock: a
// filter is used by one task at a time (the sampling task that owns the chain).
class Filter {
 public:
  virtual ~Filter() = default;

  // Returns `result` amended for `event` seen at wall-clock time `now`. Filters only add bits, except
  // the limit filter, which may also take kSample away.
  virtual Result Check(TimePoint now, const Event& event, Result result) = 0;
};

// Returns the verdict unchanged; stands for a filter that is switched off (chains leave it out).
class DummyFilter final : public Filter {
 public:
  Result Check(TimePoint, const Event&, Result result) override { return result; }
};

}  // namespace qv::query
