#pragma once
// TrackSamplesDigests: counts the sampling task's outcomes per second and guards against a sustained
// flood of new query families (digests).

#include <memory>

#include "api/client.h"
#include "query/sample_digest_state.h"
#include "query/sampling_task.h"

namespace qv::query {

inline constexpr const char* kTrackSamplesDigestsName = "TrackSamplesDigests";

// The digest guard's settings: max-avg-digest-rate and autolimit-digest-rate.
struct DigestRateGuard {
  double maxAvgDigestRate = 10.0;
  bool autolimit = true;
};

// Counts every state received from `droppedSamples` (running totals, never reset) and feeds a rate
// detector with 1 for each new digest sent and 0 for any other state, at the context clock's time.
// A value outside the known codes is warned about ("Unknown Sample status sent to
// TrackSamplesDigests") and counted nowhere. On each tick it builds one sample: the eight totals as
// "agents.<agent>.samples_sent.tput" ... ".digests_discarded.tput" (type 'd'), the detector's reported
// rate as ".digests.avg_tput" ('g') and, while the rate is high, ".digests.high_rate" = 1 ('g').
// While the rate is high, autolimit is on and the agent's protocol has a digest level that can still
// be raised, the level goes up one step, the event "High Distinct Query Rate" is sent through `client`
// and the detector starts afresh. The sample then goes to the stats queue unless this is a dry run.
// Returns when either queue is closed. One task; owns all its state.
void TrackSamplesDigests(std::shared_ptr<api::Client> client,
                         std::shared_ptr<SampleDigestStateQueue> droppedSamples,
                         std::shared_ptr<TickChan> ticks, const SamplingContext& ctx,
                         const DigestRateGuard& guard = {});

}  // namespace qv::query
