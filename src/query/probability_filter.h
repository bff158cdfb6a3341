#pragma once
// Samples each query family with a probability that grows with the time since it was last seen.

#include <cstdint>
#include <functional>

#include "query/filter.h"
#include "stats/lastseen32_sketch.h"

namespace qv::query {

// Draws u uniformly from [0, 1). Called by one task only.
using UniformSource = std::function<double()>;

// A uniform source over a 64-bit Mersenne twister seeded with `seed`: the same seed gives the same draws.
UniformSource SeededUniform(uint64_t seed);

// A family is sampled with probability min(1, seconds since it was last seen / sample interval), so a
// busy family yields about one sample per interval and a rare one is sampled on sight; at most
// kSamplesPerSecond samples per second pass in total. Owned by the sampling task; starts empty on
// every start of that task.
class ProbabilityFilter final : public Filter {
 public:
  static constexpr uint32_t kSamplesPerSecond = 5;

  // `sketch` remembers per query ID the second it was last seen; `uniform` gives the draws.
  ProbabilityFilter(double sample_interval, stats::LastSeen32Sketch sketch, UniformSource uniform);

  Result Check(TimePoint now, const Event& event, Result result) override;

 private:
  double sampleInterval_;
  stats::LastSeen32Sketch sketch_;
  uint32_t rateLimitTime_ = 0;
  uint32_t rateLimitRemaining_ = 0;
  UniformSource uniform_;
};

}  // namespace qv::query
