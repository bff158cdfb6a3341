#pragma once
// What HTTP decoding saw, counted for the packet statistics sample. Every decoding handler of a
// factory adds to the same counters from whichever thread runs it, so the fields are atomics added
// with relaxed order: readers want totals, not a consistent cut across fields.

#include <atomic>
#include <cstdint>
#include <memory>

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

  friend bool operator==(const DecodeCountsSnapshot&, const DecodeCountsSnapshot&) = default;
};

class DecodeCounters {
 public:
  void AddDecoded() { exchangesDecoded_.fetch_add(1, std::memory_order_relaxed); }
  void AddLost(std::uint64_t n = 1) { exchangesLost_.fetch_add(n, std::memory_order_relaxed); }
  void AddUnparseable() { unparseable_.fetch_add(1, std::memory_order_relaxed); }
  void AddSkipped(std::uint64_t bytes) { bytesSkipped_.fetch_add(bytes, std::memory_order_relaxed); }
  void AddDropped() { eventsDropped_.fetch_add(1, std::memory_order_relaxed); }

  DecodeCountsSnapshot Snapshot() const;

 private:
  std::atomic<std::uint64_t> exchangesDecoded_{0};
  std::atomic<std::uint64_t> exchangesLost_{0};
  std::atomic<std::uint64_t> unparseable_{0};
  std::atomic<std::uint64_t> bytesSkipped_{0};
  std::atomic<std::uint64_t> eventsDropped_{0};
};

// The counters of the agent's decoding handlers, read by the packet statistics task.
const std::shared_ptr<DecodeCounters>& ProgramDecodeCounters();

}  // namespace qv::es
