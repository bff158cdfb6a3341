#pragma once
// Samples failed requests and requests with warnings.

#include "query/filter.h"

namespace qv::query {

// Adds kSample and kImportant when the request failed or had warnings. A request the handler could not
// parse (MalformedQueryID) is sampled the same way when it has text, and dropped when it has none.
class ErrorFilter final : public Filter {
 public:
  Result Check(TimePoint now, const Event& event, Result result) override;
};

}  // namespace qv::query
