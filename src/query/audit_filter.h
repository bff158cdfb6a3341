#pragma once
// Samples every family whose text matches the audit pattern, at most once per second.

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "query/filter.h"
#include "stats/lastseen32_sketch.h"

namespace qv::query {

// A family is audited once any of its texts matched the pattern; from then on its events are audited
// without looking at the text again. An audited event gets kSample and the audit mark, or, when its
// family was already sampled in the same second, the audit mark and kRateLimited (keeping whatever
// kSample it had). Built once at start-up and kept for the life of the process; used by one sampling
// task at a time.
class AuditFilter final : public Filter {
 public:
  static constexpr int64_t kSketchSize = 128;

  // Compiles `pattern` (RE2 syntax, unanchored search); fails with "Invalid audit pattern: " and the
  // compiler's message.
  static qv::Result<std::unique_ptr<AuditFilter>> New(std::string_view pattern);

  Result Check(TimePoint now, const Event& event, Result result) override;

  // Takes a compiled pattern; use New.
  AuditFilter(std::unique_ptr<const re2::RE2> pattern, stats::LastSeen32Sketch sampled);

 private:
  stats::LastSeen32Sketch sampled_;       // per query ID, the second it was last sampled
  std::unordered_set<uint64_t> audited_;  // only grows: one entry per audited family
  std::unique_ptr<const re2::RE2> pattern_;
};

}  // namespace qv::query
