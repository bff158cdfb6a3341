/*
 * Accumulates connection set-up durations between ticks. On each tick it reports the count and the
 * microsecond sum, then zeroes both, so every sample covers one interval only.
 */
#include "query/sample_syn_response_events.h"

#include <cstdint>

namespace qv::query {

void SampleSynResponseEvents(std::shared_ptr<SynResponseQueue> synResponseChan,
                             std::shared_ptr<TickChan> ticks, const SamplingContext& ctx) {
  std::uint64_t count = 0;
  std::int64_t sumNs = 0;
  ServeUntilClosed(
      *synResponseChan, *ticks,
      [&](std::chrono::nanoseconds d) {
        ++count;
        // Example: durations of 0 and 2500 ns add up to 1000 + 2500 = 3500 ns, which is reported
        // as 3.5 us.
        sumNs += d.count() > 0 ? d.count() : 1000;
      },
      [&](TickTime tick) {
        telemetry::Sample sample = ctx.NewSample(tick);
        sample.Set("host.connections.tput", static_cast<double>(count), telemetry::kTypeGauge);
        sample.Set("host.connections.time_us", static_cast<double>(sumNs) / 1000, telemetry::kTypeGauge);
        count = 0;
        sumNs = 0;
        ctx.Put(std::move(sample));
      });
}

}  // namespace qv::query
