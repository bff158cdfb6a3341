#pragma once
// Drops requests that cannot be sampled at all.

#include "query/filter.h"

namespace qv::query {

// Drops any action other than "query" and "execute" (exact) and cursor continuations. Marks events
// without text unimportant, and drops the service's own explain queries (tag qvopts=sampleexplain).
class EligibleFilter final : public Filter {
 public:
  Result Check(TimePoint now, const Event& event, Result result) override;
};

}  // namespace qv::query
