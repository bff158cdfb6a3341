/*
 * Turns the service API client's running totals into one telemetry sample per tick, until the tick
 * queue closes. The agent-specific prefix is built once. Each tick reads the totals and emits them
 * as "d" points, plus each endpoint's byte total. Shared "agents.all" "c" points carry the growth
 * since the previous tick. The sample is then handed to the sample queue and the check-in state is
 * marked Ok.
 */
#include "agent/api_traffic.h"

#include <chrono>
#include <string>

#include "api/client.h"
#include "host/ts.h"
#include "telemetry/metric_name.h"

namespace qv::agent {

void GetApiTraffic(telemetry::SampleQueue& stats, std::uint64_t host_id, std::string_view name,
                   telemetry::TickChan& ticks, State& state) {
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(name) + ".api.";
  std::uint64_t last_requests = 0;
  std::uint64_t last_bytes = 0;
  // Recv yields an empty optional once the tick queue is closed, which ends the loop and the
  // function.
  while (std::optional<telemetry::TickTime> tick = ticks.Recv()) {
    const api::Stats totals = api::GetStats();
    telemetry::Sample sample;
    sample.Host = host_id;
    // The tick's time is truncated to whole seconds since the epoch and narrowed to 32 bits.
    sample.Timestamp = host::Ts(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count()));
    sample.Set(prefix + "total.req_count", static_cast<double>(totals.Requests), telemetry::kTypeTotal);
    sample.Set(prefix + "total.bytes_sent", static_cast<double>(totals.Bytes), telemetry::kTypeTotal);
    // The growth points are emitted only when a total rose. On the first tick the previous values
    // are 0, so the whole total counts as growth. If a total falls, for example from 1000 to 400,
    // nothing is emitted, and the next growth is counted from 400.
    if (totals.Bytes > last_bytes) {
      sample.Set("agents.all.api.total.bytes_sent", static_cast<double>(totals.Bytes - last_bytes),
                 telemetry::kTypeCount);
    }
    if (totals.Requests > last_requests) {
      sample.Set("agents.all.api.total.req_count", static_cast<double>(totals.Requests - last_requests),
                 telemetry::kTypeCount);
    }
    for (const auto& [endpoint, bytes] : totals.BytesByEndpoint) {
      sample.Set(prefix + telemetry::ScrubMetricNameComponent(endpoint) + ".bytes_sent",
                 static_cast<double>(bytes), telemetry::kTypeTotal);
    }
    // The previous values are updated even when no growth point was set, so a drop re-bases the
    // baseline.
    last_requests = totals.Requests;
    last_bytes = totals.Bytes;
    stats.Send(std::move(sample));
    state.Ok();
  }
}

}  // namespace qv::agent
