#pragma once
// What HTTP decoding saw, counted for the packet statistics sample. Every decoding handler of a
// factory adds to the same counters from whichever thread runs it, so the fields are atomics added
// with relaxed order: readers want totals, not a consistent cut across fields.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace qv::es {

// A copy of the counters at one moment.
struct DecodeCountsSnapshot {
  std::uint64_t exchangesDecoded = 0;     // request/response pairs turned into query events
  std::uint64_t exchangesLost = 0;        // exchanges dropped: a gap or lost payload, a close or RST
                                          // before the answer ended, an answer without a request
  std::uint64_t unparseableMessages = 0;  // heads, chunk lines or trailers that are not HTTP/1.x
  std::uint64_t bytesSkipped = 0;         // payload passed over while looking for the next message or
                                          // while skipping an answer that matches no request
  std::uint64_t eventsDropped = 0;        // events not queued because the event queue was full
  // Capture loss: the part of exchangesLost whose bytes the capture missed (a sequence gap that was
  // never filled, or payload the sniffer reported lost).
  std::uint64_t exchangesLostToGaps = 0;
  // Bytes a peer acknowledged that the capture never saw (the ACK-gap estimate): payload that crossed
  // the wire while the agent was blind to it.
  std::uint64_t bytesUncaptured = 0;
  // Bodies (a request's, the head of an answer) and segments waiting behind a gap that were not kept
  // because the decoders' buffer budget was spent: their exchanges carry the request line alone.
  std::uint64_t cutOverBudget = 0;
  // Failed items of _bulk answers by kind: rejected for load (429), version conflicts (409), and the
  // rest (mapping and parsing errors, missing indices).
  std::uint64_t bulkItemsRejected = 0;
  std::uint64_t bulkItemsConflicted = 0;
  std::uint64_t bulkItemsFailedOther = 0;

  friend bool operator==(const DecodeCountsSnapshot&, const DecodeCountsSnapshot&) = default;
};

class DecodeCounters {
 public:
  void AddDecoded() { exchangesDecoded_.fetch_add(1, std::memory_order_relaxed); }
  void AddLost(std::uint64_t n = 1) { exchangesLost_.fetch_add(n, std::memory_order_relaxed); }
  // An exchange lost to a capture gap: counted in both exchangesLost and exchangesLostToGaps.
  void AddLostToGap(std::uint64_t n = 1) {
    exchangesLost_.fetch_add(n, std::memory_order_relaxed);
    lostToGaps_.fetch_add(n, std::memory_order_relaxed);
  }
  void AddUnparseable() { unparseable_.fetch_add(1, std::memory_order_relaxed); }
  void AddSkipped(std::uint64_t bytes) { bytesSkipped_.fetch_add(bytes, std::memory_order_relaxed); }
  void AddDropped() { eventsDropped_.fetch_add(1, std::memory_order_relaxed); }
  void AddUncaptured(std::uint64_t bytes) { bytesUncaptured_.fetch_add(bytes, std::memory_order_relaxed); }
  void AddCutOverBudget() { cutOverBudget_.fetch_add(1, std::memory_order_relaxed); }
  void AddBulkItemErrors(std::uint64_t rejected, std::uint64_t conflicted, std::uint64_t other) {
    if (rejected > 0) bulkRejected_.fetch_add(rejected, std::memory_order_relaxed);
    if (conflicted > 0) bulkConflicted_.fetch_add(conflicted, std::memory_order_relaxed);
    if (other > 0) bulkOther_.fetch_add(other, std::memory_order_relaxed);
  }

  DecodeCountsSnapshot Snapshot() const;

 private:
  std::atomic<std::uint64_t> exchangesDecoded_{0};
  std::atomic<std::uint64_t> exchangesLost_{0};
  std::atomic<std::uint64_t> unparseable_{0};
  std::atomic<std::uint64_t> bytesSkipped_{0};
  std::atomic<std::uint64_t> eventsDropped_{0};
  std::atomic<std::uint64_t> lostToGaps_{0};
  std::atomic<std::uint64_t> bytesUncaptured_{0};
  std::atomic<std::uint64_t> cutOverBudget_{0};
  std::atomic<std::uint64_t> bulkRejected_{0};
  std::atomic<std::uint64_t> bulkConflicted_{0};
  std::atomic<std::uint64_t> bulkOther_{0};
};

// The counters of the agent's decoding handlers, read by the packet statistics task.
const std::shared_ptr<DecodeCounters>& ProgramDecodeCounters();

// One point of the packet statistics sample: its name after the agent prefix ("agents." and the
// agent metric name), its type letter and its value.
struct DecodePoint {
  std::string_view suffix;
  char type;
  double value;
};

inline constexpr std::size_t kDecodePoints = 12;

// The points of decoding and capture loss for one tick: running totals ('d') from `now`, and
// ".es_decode.gap_loss_ratio" ('g'), the share of the exchanges that ended since `before` (the
// previous tick's snapshot) that were lost to capture gaps (0 when none ended).
std::array<DecodePoint, kDecodePoints> DecodeSamplePoints(const DecodeCountsSnapshot& now,
                                                          const DecodeCountsSnapshot& before);

}  // namespace qv::es
