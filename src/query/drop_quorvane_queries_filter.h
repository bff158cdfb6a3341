#pragma once
// Keeps the service's own explain queries out of the samples.

#include "query/filter.h"

namespace qv::query {

// Adds kDrop when the text contains "sampleexplain" anywhere.
class DropQuorvaneQueriesFilter final : public Filter {
 public:
  Result Check(TimePoint now, const Event& event, Result result) override;
};

}  // namespace qv::query
