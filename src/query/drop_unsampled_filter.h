#pragma once
// Ends the chain for events no earlier filter chose to sample.

#include "query/filter.h"

namespace qv::query {

// Adds kDrop unless kSample is set.
class DropUnsampledFilter final : public Filter {
 public:
  Result Check(TimePoint now, const Event& event, Result result) override;
};

}  // namespace qv::query
