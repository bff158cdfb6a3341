#pragma once
// An ordered list of sample filters that yields one verdict per event.

#include <memory>
#include <vector>

#include "query/filter.h"

namespace qv::query {

// Owned by the sampling task; Check must not be called from two tasks at once. Filters are shared
// pointers because the configured extra filters outlive any one chain (they keep their state for the
// life of the process) while the others belong to the chain alone.
class FilterChain {
 public:
  FilterChain() = default;

  // Starts from verdict 0, passes it through the filters in order and returns as soon as a result has
  // kDrop set; otherwise returns the last filter's result.
  Result Check(TimePoint now, const Event& event);

  size_t size() const { return filters_.size(); }
  const std::vector<std::shared_ptr<Filter>>& filters() const { return filters_; }

 private:
  friend FilterChain NewFilterChain(std::vector<std::shared_ptr<Filter>> filters);
  std::vector<std::shared_ptr<Filter>> filters_;
};

// A chain of `filters` in order, leaving out every null entry and every DummyFilter.
FilterChain NewFilterChain(std::vector<std::shared_ptr<Filter>> filters);

}  // namespace qv::query
