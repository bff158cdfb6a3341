/*
 * Builds the sampling filters in two stages. NewConfiguredFilters creates the filters that live
 * for the whole process, and NewSampleFilterChain builds a fresh chain around them for each
 * sampling run. Each fallible constructor's error is copied into the result, which is then
 * returned at once.
 */
#include "query/sample_filter_chain.h"

#include <utility>

#include "query/audit_filter.h"
#include "query/audit_first.h"
#include "query/debug_queries_filter.h"
#include "query/drop_quorvane_queries_filter.h"
#include "query/drop_unsampled_filter.h"
#include "query/eligible_filter.h"
#include "query/error_filter.h"
#include "query/limit_filter.h"
#include "query/long_running_filter.h"
#include "query/pattern_filter.h"
#include "stats/lastseen32_sketch.h"

namespace qv::query {

qv::Result<ConfiguredFilters> NewConfiguredFilters(const ConfiguredFilterOptions& options) {
  qv::Result<ConfiguredFilters> out;
  if (!options.query_audit_pattern.empty()) {
    auto audit = AuditFilter::New(options.query_audit_pattern);
    // The assignment both records the error and tests it, so on failure the caller gets the
    // filters built so far together with the error.
    if ((out.err = audit.err)) return out;
    out.value.extra.push_back(std::move(audit.value));
  }
  if (options.enable_audit_first_filter) {
    auto sketch = stats::LastSeen32Sketch::NewSketch(options.max_sample_slots);
    if ((out.err = sketch.err)) return out;
    out.value.extra.push_back(std::make_shared<AuditFirst>(std::move(sketch.value)));
  }
  // Unlike the audit filters, the debug-queries filter is always added, whatever the option holds.
  out.value.extra.push_back(DebugQueriesFilter::New(ParseDebugQueries(options.debug_queries)));
  if (!options.query_whitelist_pattern.empty() || !options.query_blacklist_pattern.empty()) {
    auto pattern = PatternFilter::New(options.query_whitelist_pattern, options.query_blacklist_pattern);
    if ((out.err = pattern.err)) return out;
    out.value.pattern = std::move(pattern.value);
  }
  return out;
}

qv::Result<FilterChain> NewSampleFilterChain(const SampleChainOptions& options,
                                             const ConfiguredFilters& configured, UniformSource uniform) {
  qv::Result<FilterChain> out;
  std::vector<std::shared_ptr<Filter>> filters;
  filters.push_back(std::make_shared<EligibleFilter>());
  // A threshold of 0 or below leaves the long-running filter out of the chain entirely.
  if (options.sample_min_family_time > 0) {
    filters.push_back(std::make_shared<LongRunningFilter>(options.sample_min_family_time));
  }
  // An interval below 1 or no slots leaves the probability filter out, and `uniform` is then never
  // used.
  if (options.sample_interval >= 1 && options.max_sample_slots > 0) {
    auto sketch = stats::LastSeen32Sketch::NewSketch(options.max_sample_slots);
    if ((out.err = sketch.err)) return out;
    filters.push_back(std::make_shared<ProbabilityFilter>(options.sample_interval, std::move(sketch.value),
                                                          std::move(uniform)));
  }
  filters.push_back(std::make_shared<ErrorFilter>());
  auto limit = LimitFilter::New(options.sample_rate_limit);
  if ((out.err = limit.err)) return out;
  filters.push_back(std::move(limit.value));
  // The extra filters are shared pointers, so the same instances, and their state, join every
  // chain that is built.
  filters.insert(filters.end(), configured.extra.begin(), configured.extra.end());
  filters.push_back(std::make_shared<DropUnsampledFilter>());
  filters.push_back(std::make_shared<DropQuorvaneQueriesFilter>());
  filters.push_back(configured.pattern);  // NewFilterChain leaves out a null one
  out.value = NewFilterChain(std::move(filters));
  return out;
}

}  // namespace qv::query
