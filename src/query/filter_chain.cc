/*
 * Passes an event through the chain's filters in order, and builds chains that leave out null and
 * switched-off filters, so Check never meets either.
 */
#include "query/filter_chain.h"

#include <utility>

namespace qv::query {

Result FilterChain::Check(TimePoint now, const Event& event) {
  Result result;
  for (const auto& filter : filters_) {
    result = filter->Check(now, event, result);
    if (result.Drop()) break;
  }
  return result;
}

FilterChain NewFilterChain(std::vector<std::shared_ptr<Filter>> filters) {
  FilterChain chain;
  for (auto& filter : filters) {
    if (filter == nullptr || dynamic_cast<const DummyFilter*>(filter.get()) != nullptr) continue;
    chain.filters_.push_back(std::move(filter));
  }
  return chain;
}

}  // namespace qv::query
