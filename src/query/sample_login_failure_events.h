#pragma once
// SampleLoginFailureEvents: per-second counts of the login outcomes handlers report.

#include <memory>

#include "base/signal.h"
#include "query/login_event.h"
#include "query/sampling_task.h"

namespace qv::query {

inline constexpr const char* kSampleLoginFailureEventsName = "SampleLoginFailureEvents";

// Reads the published login-event queue (LoginEvents(), taken at start) and counts its events between
// two ticks: blocked, failed and any other outcome. On each tick puts one sample with
// "host.auth.blocked.tput", "host.auth.failure.tput" and "host.auth.other.tput" (counts of the last
// interval, type 'g') on the stats queue (not in a dry run) and starts the counts afresh.
// When the login-event queue is closed it forgets the published queue, closes `done` (when given) and
// returns; when the tick queue closes it returns without closing `done`. With no queue published it
// samples zeros until the tick queue closes. One task.
void SampleLoginFailureEvents(std::shared_ptr<TickChan> ticks, const SamplingContext& ctx,
                              std::shared_ptr<Signal> done);

}  // namespace qv::query
