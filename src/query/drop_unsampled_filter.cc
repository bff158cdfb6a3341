/*
 * Marks for dropping every event that reaches it without kSample set.
 */
#include "query/drop_unsampled_filter.h"

namespace qv::query {

Result DropUnsampledFilter::Check(TimePoint, const Event&, Result result) {
  return result.Sample() ? result : result.With(Result::kDrop);
}

}  // namespace qv::query
