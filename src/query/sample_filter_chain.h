#pragma once
// Assembly of the sampling task's filter chain from the agent's options.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "query/filter.h"
#include "query/filter_chain.h"
#include "query/probability_filter.h"

namespace qv::query {

// The options behind the filters built once at start-up (option names in the comments).
struct ConfiguredFilterOptions {
  std::string query_audit_pattern;         // query-audit-pattern
  bool enable_audit_first_filter = false;  // enable-audit-first-filter
  int64_t max_sample_slots = 7500;         // max-sample-slots (the audit-first sketch)
  std::string debug_queries;               // debug-queries
  std::string query_whitelist_pattern;     // query-whitelist-pattern
  std::string query_blacklist_pattern;     // query-blacklist-pattern
};

// Filters that keep their state for the life of the process and join every chain the sampling task
// builds. Built once during start-up; afterwards used by the sampling task only.
struct ConfiguredFilters {
  // In configuration order: the audit filter (pattern set), the audit-first filter (enabled), the
  // debug-queries filter (a DummyFilter when no ID was given).
  std::vector<std::shared_ptr<Filter>> extra;
  // Null unless a whitelist or blacklist pattern is set.
  std::shared_ptr<Filter> pattern;
};

// Builds the configured filters; fails with the audit or pattern filter's error (or a sketch size error
// for the audit-first filter). Unparsable debug-queries items are only logged.
qv::Result<ConfiguredFilters> NewConfiguredFilters(const ConfiguredFilterOptions& options);

// The options behind the filters built afresh each time the sampling task starts.
struct SampleChainOptions {
  double sample_min_family_time = 1.0;  // sample-min-family-time
  double sample_interval = 360;         // sample-interval
  int64_t max_sample_slots = 7500;      // max-sample-slots (the probability sketch)
  int64_t sample_rate_limit = 120;      // sample-rate-limit
};

// The sampling chain, in order: eligible; long-running (threshold above 0); probability (interval at
// least 1 and slots above 0, drawing from `uniform`); error; limit (rate limit at least 1); the
// configured extra filters; drop-unsampled; drop-own-queries; the pattern filter (when configured).
// Fails only when a sketch size is refused ("NewSketch unsupported size").
qv::Result<FilterChain> NewSampleFilterChain(const SampleChainOptions& options,
                                             const ConfiguredFilters& configured, UniformSource uniform);

}  // namespace qv::query
