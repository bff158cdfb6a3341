#pragma once
// The outcome codes that the sampling task reports for each query event, and their queue to the
// sample and digest tracking task.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/chan.h"

namespace qv::query {

// One outcome of one event at the sampling task. The numbers are fixed: producer and consumer are
// built apart. One event may produce several codes (an important sample that was sent: kImportant,
// then kSampleSent). The consumer warns about any other value and counts nothing for it.
enum class SampleDigestState : std::uint8_t {
  kSampleSent = 0,        // a sample was put on the samples queue
  kSampleFailedSend = 1,  // a sample was built but the samples queue was full
  kAudit = 2,             // the verdict was Audit
  kImportant = 3,         // the verdict was Important
  kRateLimited = 4,       // the verdict was RateLimited
  kDrop = 5,              // the verdict was Drop
  kDigestSent = 6,        // a new digest was accepted by the digest queue
  kDigestDiscarded = 7,   // a new digest was discarded because the digest queue was full
};

// The number of known codes (0 to kSampleDigestStates - 1).
inline constexpr std::size_t kSampleDigestStates = 8;

// `droppedSamples`: from the sampling task (blocking sends) to TrackSamplesDigests; its capacity is
// the option digest-queue-size. The run sequence closes it after the sampling task has ended.
using SampleDigestStateQueue = Chan<SampleDigestState>;

inline std::shared_ptr<SampleDigestStateQueue> MakeSampleDigestStateQueue(std::size_t capacity) {
  return MakeChan<SampleDigestState>(capacity);
}

}  // namespace qv::query
