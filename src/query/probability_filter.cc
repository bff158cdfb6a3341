#include "query/probability_filter.h"

#include <memory>
#include <random>
#include <utility>

namespace qv::query {

UniformSource SeededUniform(uint64_t seed) {
  // Shared so the std::function stays copyable; the engine is 2.5 KB and better not copied per draw.
  auto engine = std::make_shared<std::mt19937_64>(seed);
  // The top 53 bits scaled by 2^-53: exactly uniform over [0, 1) and never 1.0, which
  // std::generate_canonical does not promise.
  return [engine] { return static_cast<double>((*engine)() >> 11) * 0x1.0p-53; };
}

ProbabilityFilter::ProbabilityFilter(double sample_interval, stats::LastSeen32Sketch sketch,
                                     UniformSource uniform)
    : sampleInterval_(sample_interval), sketch_(std::move(sketch)), uniform_(std::move(uniform)) {}

Result ProbabilityFilter::Check(TimePoint now, const Event& event, Result result) {
  const uint64_t id = event.QueryID();
  const uint32_t last = sketch_.Lookup(id);
  const uint32_t t = UnixSeconds32(now);
  // Seen already this second: nothing to decide, and refreshing would change nothing.
  if (last == t) return result;
  const double d = static_cast<double>(static_cast<uint32_t>(t - last));
  // An unimportant event neither wins a draw nor keeps its family fresh within the interval.
  if (result.Unimportant() && d < sampleInterval_) return result;
  const double u = uniform_();
  if (d / sampleInterval_ >= 1 - u) {
    if (rateLimitTime_ != t) {
      rateLimitTime_ = t;
      rateLimitRemaining_ = kSamplesPerSecond;
    }
    if (rateLimitRemaining_ > 0) {
      --rateLimitRemaining_;
      result = result.With(Result::kSample);
    }
  }
  sketch_.Update(id, t);
  return result;
}

}  // namespace qv::query
