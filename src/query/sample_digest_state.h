#pragma once
// The outcome codes the sampling task reports for every event it handles, one per outcome, and the
// queue that carries them to the sample and digest tracking task.

#include <cstdint>

#include "base/chan.h"

namespace qv::query {

// Fixed numbering: producer and consumer live in different places. One event may produce several
// states (an important sample that was sent: kSampleImportant, then kSampleSent). A consumer must
// tolerate other values.
enum class SampleDigestState : std::uint8_t {
  kSampleSent = 0,         // a sample was put on the samples queue
  kSampleFailedSend = 1,   // a sample was built but the samples queue was full
  kSampleAudit = 2,        // the verdict was Audit
  kSampleImportant = 3,    // the verdict was Important
  kSampleRateLimited = 4,  // the verdict was RateLimited
  kSampleDropped = 5,      // the verdict was Drop
  kDigestSent = 6,         // a new digest was accepted by the digest queue
  kDigestDiscarded = 7,    // a new digest was discarded because the digest queue was full
};

// The `droppedSamples` queue (capacity `digest-queue-size`); sends are blocking.
using SampleDigestStateChan = Chan<SampleDigestState>;

}  // namespace qv::query
