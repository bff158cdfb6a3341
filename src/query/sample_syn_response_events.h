#pragma once
// SampleSynResponseEvents: per-second count and total of connection set-up times.

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/chan.h"
#include "query/sampling_task.h"

namespace qv::query {

inline constexpr const char* kSampleSynResponseEventsName = "SampleSynResponseEvents";

// `synResponseChan`: the time between a client SYN and the first server data, from the sniffers that
// are asked to measure it (this agent's are not).
using SynResponseQueue = Chan<std::chrono::nanoseconds>;
inline constexpr std::size_t kSynResponseCapacity = 64;

// Counts the durations received between two ticks and adds them up, a duration of 0 or less as 1000
// ns. On each tick puts one sample with "host.connections.tput" (the count) and
// "host.connections.time_us" (the sum in microseconds), both type 'g', on the stats queue (not in a
// dry run), and starts both afresh. Returns when either queue is closed. One task.
void SampleSynResponseEvents(std::shared_ptr<SynResponseQueue> synResponseChan,
                             std::shared_ptr<TickChan> ticks, const SamplingContext& ctx);

}  // namespace qv::query
