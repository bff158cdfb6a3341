#pragma once
// DigestQueue: tells the service the digest of every query family once, with bounded memory and
// bounded API traffic.
//
// The sampling task offers the ID and digest of every event (QueueQueryDigest). IDs already handed on
// are remembered in a fixed-size least-recently-used set, so a family is sent once and again only after
// it has dropped out of the set. New records wait in a bounded buffer; the sender task moves them to
// the API once per tick in batches whose size adapts: 64 at first, doubled after three full batches in
// a row while more remain, halved on a failed send. When a send fails with more than half the queue
// size pending, the pending records are dropped and their IDs forgotten, so the families are offered
// again the next time they are seen instead of being held indefinitely.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/checkin_state.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"
#include "stats/u64lru.h"

namespace qv::query {

// The check-in component of the sender task.
inline constexpr const char* kSendDigestsComponent = "SendDigestsToAPI";
// The ticker subscriber whose ticks drive the sender task in the agent.
inline constexpr const char* kDigestQueueSubscriber = "DigestQueue";

// The query-obfuscation modes. In checksum mode only the IDs reach the service.
inline constexpr int kObfuscateRaw = 0;
inline constexpr int kObfuscateDigest = 1;
inline constexpr int kObfuscateChecksum = 2;

// The batch size of a new queue.
inline constexpr std::size_t kInitialDigestBatch = 64;
// Full batches in a row after which the batch size doubles.
inline constexpr int kFullBatchesToGrow = 3;

// What QueueQueryDigest did with an offer.
enum class QueueStatus : std::uint8_t {
  kQueued = 1,   // accepted as new and buffered
  kSkipped = 2,  // nothing to do: the ID is known, the offer has no ID or no digest, or no queue
  kFull = 3,     // the buffer is full: discarded, and the ID is not remembered
};

using QueryTags = std::map<std::string, std::vector<std::string>>;

// One new query digest, as the service's query record carries it.
struct QueryRecord {
  std::uint64_t Id = 0;
  std::uint32_t Created = 0;  // Unix seconds
  std::string Type;
  std::string Digest;
  QueryTags Tags;
};

// Sends one batch to the service and returns the request's error. In the agent: the API client's
// Queries.BulkCreate, with each record copied into the API's query record.
using BulkCreateFunc = std::function<Error(std::span<const QueryRecord> queries)>;

// Registers a check-in component under `name` and returns its handle, in the state "Started".
using CheckinStart = std::function<std::shared_ptr<State>(const std::string& name)>;

// Told, on the sender task, how many records the service has just accepted.
using DeliveredFunc = std::function<void(std::size_t records)>;

using DigestTickChan = Chan<Clock::WallTime>;

class DigestQueue;

// Creates the queue: a buffer of `queueSize` records, a set remembering `setCapacity` IDs, and the
// sender task, which registers the check-in component kSendDigestsComponent through `checkin` (absent:
// no check-in reports), does one pass per tick received from `ticks`, and runs `quitFunc` (may be
// absent) as it ends. `delivered` (may be absent) is called after every accepted send. Errors:
// "invalid list capacity" for a set capacity below 1 (or beyond 32 bits), a negative queue size, and a
// queue or list whose memory cannot be had.
qv::Result<std::shared_ptr<DigestQueue>> NewDigestQueue(int queueSize, std::int64_t setCapacity, int obfuscation,
                                                    BulkCreateFunc apiClient,
                                                    std::shared_ptr<DigestTickChan> ticks,
                                                    std::function<void()> quitFunc = nullptr,
                                                    CheckinStart checkin = nullptr,
                                                    DeliveredFunc delivered = nullptr);

// Shared by the producers and the sender task, which holds it until it ends. Every operation may be
// called from any thread. A caller that has no queue counts every offer as QueueStatus::kSkipped.
//
// The sender task ends at the first tick after Close that finds the buffer drained, after sending
// everything still pending in one request, or when `ticks` is closed (after that same last pass when
// the buffer was closed too; else pending records are not sent). So the task ends only when one of the
// two is closed.
class DigestQueue : public std::enable_shared_from_this<DigestQueue> {
  struct Key {};

 public:
  DigestQueue(Key, int queueSize, std::uint32_t setCapacity, int obfuscation, BulkCreateFunc apiClient,
              DeliveredFunc delivered);
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  // Offers a query family. A known ID is refreshed in the set (it counts as recently used) and skipped;
  // a new one is buffered without waiting and remembered, or discarded when the buffer is full. After
  // Close every offer is skipped. A known ID costs one lookup and one relink under the lock, with no
  // allocation.
  QueueStatus QueueQueryDigest(std::uint64_t id, std::uint32_t created, std::string_view type,
                               std::string_view digest, const QueryTags& tags = {});

  // Closes the buffer: the sender task sends what it holds at its next tick and ends. Idempotent.
  void Close();

  // "queue[<queue size>]:<buffered records> lru[<set capacity>]:{<members, most recently used first>}".
  std::string String() const;

  // Closed once the sender task has ended.
  std::shared_ptr<Signal> Done() const { return done_; }

 private:
  friend qv::Result<std::shared_ptr<DigestQueue>> NewDigestQueue(int, std::int64_t, int, BulkCreateFunc,
                                                             std::shared_ptr<DigestTickChan>,
                                                             std::function<void()>, CheckinStart,
                                                             DeliveredFunc);

  // The sender task's state, kept across ticks.
  struct Sender {
    std::vector<QueryRecord> pending;  // at most queueSize_ records, oldest first
    std::size_t batch = kInitialDigestBatch;
    int fullBatches = 0;
  };

  void sendDigestsToAPI(const std::shared_ptr<DigestTickChan>& ticks, State* state);
  // One pass of the sender; false when the buffer is closed and everything was sent.
  bool sendPass(Sender& s, State* state);
  // Sends the records; a failure is logged and returned.
  Error flushQueries(std::span<const QueryRecord> queries) const;

  const BulkCreateFunc apiClient_;
  const DeliveredFunc delivered_;
  const int obfuscation_;
  const std::size_t queueSize_;
  const std::shared_ptr<Chan<QueryRecord>> digestChan_;
  std::shared_ptr<Signal> done_;  // set before the sender task starts

  mutable std::mutex dictMux_;
  stats::u64lru::Lru dict_;  // guarded by dictMux_
  bool closed_ = false;      // guarded by dictMux_
};

}  // namespace qv::query
