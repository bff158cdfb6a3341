/*
 * Drops any event whose text contains the exact, case-sensitive substring sampleexplain.
 */
#include "query/drop_quorvane_queries_filter.h"

namespace qv::query {

Result DropQuorvaneQueriesFilter::Check(TimePoint, const Event& event, Result result) {
  return event.Text().find("sampleexplain") == std::string_view::npos ? result : result.With(Result::kDrop);
}

}  // namespace qv::query
