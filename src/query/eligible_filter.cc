/*
 * Rejects unsampleable requests before other filters look at them; a textless event is marked
 * unimportant but kept.
 */
#include "query/eligible_filter.h"

namespace qv::query {

Result EligibleFilter::Check(TimePoint, const Event& event, Result result) {
  const std::string_view action = event.Action();
  if ((action != "query" && action != "execute") || event.IsCursorOp()) return result.With(Result::kDrop);
  if (event.TextIsEmpty()) result = result.With(Result::kUnimportant);
  // Only a tag with exactly this name and value drops the event.
  for (const Tag& tag : event.Tags()) {
    if (tag.Name == "qvopts" && tag.Value == "sampleexplain") return result.With(Result::kDrop);
  }
  return result;
}

}  // namespace qv::query
