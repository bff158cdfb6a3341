/*
 * Samples as important any failed or warned request, checked first so it wins even for
 * MalformedQueryID; a malformed request without text is dropped.
 */
#include "query/error_filter.h"

#include "query/malformed_query_id.h"

namespace qv::query {

Result ErrorFilter::Check(TimePoint, const Event& event, Result result) {
  if (!event.Error().empty() || event.Warnings() != 0)
    return result.With(Result::kSample | Result::kImportant);
  if (event.QueryID() == MalformedQueryID) {
    return event.TextIsEmpty() ? result.With(Result::kDrop)
                               : result.With(Result::kSample | Result::kImportant);
  }
  return result;
}

}  // namespace qv::query
