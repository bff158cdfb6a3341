#pragma once
// The API traffic reporter: the service API client's request and byte totals as telemetry, once a
// tick.

#include <cstdint>
#include <string_view>

#include "base/checkin_state.h"
#include "telemetry/sample.h"
#include "telemetry/ticker.h"

namespace qv::agent {

// The ticker subscriber and check-in component name of the reporter.
inline constexpr std::string_view kApiTrafficComponent = "GetApiTraffic";

// For every tick until the tick queue closes: reads the process-wide API totals (api::GetStats) and
// puts one sample for `host_id` and the tick's Unix second on `stats` (a blocking put), then reports
// Ok on `state`. With P = "agents." + the scrubbed agent name + ".api.", the points are:
//   P + "total.req_count"  and  P + "total.bytes_sent"           the totals, type "d";
//   "agents.all.api.total.req_count" and "...bytes_sent"        the growth since the previous tick,
//                                                                type "c", only when it grew;
//   P + <scrubbed endpoint key> + ".bytes_sent"                 each endpoint's total, type "d".
// The previous totals start at 0. The caller registers `state` and subscribes the ticker under
// kApiTrafficComponent, and exits and unsubscribes them when this returns.
void GetApiTraffic(telemetry::SampleQueue& stats, std::uint64_t host_id, std::string_view name,
                   telemetry::TickChan& ticks, State& state);

}  // namespace qv::agent
