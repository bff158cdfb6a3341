#pragma once
// Samples the first event of each (family, user) pair, and again after an hour of quiet.

#include <cstdint>
#include <utility>
#include <vector>

#include "query/filter.h"
#include "stats/lastseen32_sketch.h"

namespace qv::query {

// Keyed by the query ID and the user: a pair not seen for an hour (or never) gets kSample and the audit
// mark. Built once at start-up and kept for the life of the process; used by one sampling task at a time.
class AuditFirst final : public Filter {
 public:
  static constexpr uint32_t kQuietSeconds = 3600;

  explicit AuditFirst(stats::LastSeen32Sketch sketch) : sketch_(std::move(sketch)) {}

  Result Check(TimePoint now, const Event& event, Result result) override;

 private:
  stats::LastSeen32Sketch sketch_;
  std::vector<uint8_t> key_;  // reused for the ID-and-user key, so a check allocates only for a longer user
};

}  // namespace qv::query
