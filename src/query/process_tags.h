#pragma once
// ProcessTags: the query-tag task. It collects the QueryTag records of the metrics task, drops those a
// set sketch has certainly seen before, and about once a minute sends the new ones to the service in
// one PUT "/queries", grouped by query ID. A batch limit that grows slowly after start-up and a single
// request in flight at a time keep the API traffic bounded. Its own activity is reported as telemetry.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"
#include "query/digest_queue.h"
#include "query/probability_filter.h"
#include "query/query_tag.h"
#include "stats/setbyte_sketch.h"
#include "telemetry/sample.h"
#include "telemetry/ticker.h"

namespace qv::query {

// The check-in component and ticker subscriber of the task.
inline constexpr const char* kProcessTagsComponent = "ProcessTags";

// The batch limit: the most records pending at once. It starts low so that a fresh agent does not
// flood the service with the backlog of a busy server, and reaches its ceiling after 60 sends.
inline constexpr std::size_t kInitialTagBatchLimit = 300;
inline constexpr std::size_t kMaxTagBatchLimit = 3000;
inline constexpr std::size_t kTagBatchLimitStep = (kMaxTagBatchLimit - kInitialTagBatchLimit) / 60;

// The first send is due this long after the start; later ones 0.9 to 1.1 times this after a send.
inline constexpr std::chrono::seconds kTagSendInterval{60};

// Told about every batch before it is sent (also in a dry run). Called by the task only.
class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  virtual void Report(const std::vector<api::Query>& queries) = 0;
};

// The reporter of the agent: logs "Sent tags for %d queries" at debug level.
class ResultLogger final : public ResultReporter {
 public:
  void Report(const std::vector<api::Query>& queries) override;
};

struct ProcessTagsOptions {
  std::uint64_t hostId = 0;            // host-id, the host of the telemetry samples
  bool dryRun = false;                 // dry-run: batches are built and reported, never sent
  std::int64_t maxTagSlots = 1000000;  // max-tag-slots, the size of the seen sketch
  Clock* clock = nullptr;              // the wall time of the send schedule; absent: real
  UniformSource uniform;               // the draws that spread the sends; absent: randomly seeded
};

// The state of one run of the task: the seen sketch, the pending table, the batch limit, the send
// schedule and token, and the counters of the current second. Owned and used by one task; the only
// other party is the request task of a batch, which owns its batch and meets this one only through
// the send token.
class TagProcessor {
  struct Key {};

 public:
  // Fails when the sketch refuses `maxTagSlots` ("NewSketch unsupported size"). `client`, `reporter`
  // and `stats` may be absent. The first send is due kTagSendInterval after the clock's now.
  static qv::Result<std::unique_ptr<TagProcessor>> New(std::shared_ptr<api::Client> client,
                                                       std::shared_ptr<ResultReporter> reporter,
                                                       const std::string& agentName,
                                                       std::shared_ptr<telemetry::SampleQueue> stats,
                                                       const ProcessTagsOptions& options);
  TagProcessor(Key, std::shared_ptr<api::Client> client, std::shared_ptr<ResultReporter> reporter,
               const std::string& agentName, std::shared_ptr<telemetry::SampleQueue> stats,
               const ProcessTagsOptions& options, stats::SetByteSketch seen);
  TagProcessor(const TagProcessor&) = delete;
  TagProcessor& operator=(const TagProcessor&) = delete;

  // One record: discarded at the batch limit, dropped when the sketch has certainly seen it, else
  // added to the pending table.
  void Add(const QueryTag& tag);

  // One tick: sends the pending batch when it is due and no request is in flight, and puts the
  // second's points (if any) on the stats queue, waiting for room.
  void Tick(telemetry::TickTime tick);

  std::size_t Pending() const { return pending_; }
  std::size_t BatchLimit() const { return batchLimit_; }
  Clock::WallTime NextSend() const { return nextSend_; }
  // Closed once the request of the latest batch has finished (closed from the start). The task does
  // not wait for it: a request that hangs must not hold up the shutdown.
  std::shared_ptr<Signal> LastRequest() const { return lastRequest_; }

 private:
  // Moves the non-zero counters of the second into `sample` (when there is a stats queue) and resets
  // them.
  void takeCounters(telemetry::Sample& sample);

  const std::shared_ptr<api::Client> client_;
  const std::shared_ptr<ResultReporter> reporter_;
  const std::shared_ptr<telemetry::SampleQueue> stats_;
  const std::uint64_t hostId_;
  const bool dryRun_;
  Clock& clock_;
  UniformSource uniform_;
  const std::string prefix_;  // "agents.<scrubbed name>.querytag."

  stats::SetByteSketch seen_;
  std::string key_;  // the sketch key of the record at hand, reused
  // The pending table: one query record per ID (0 left out) with its tags in arrival order.
  std::unordered_map<std::uint64_t, std::size_t> index_;
  std::vector<api::Query> batch_;
  std::size_t pending_ = 0;  // pending records, those of ID 0 included
  std::size_t batchLimit_ = kInitialTagBatchLimit;
  Clock::WallTime nextSend_;
  // Holds one token while no request is in flight.
  const std::shared_ptr<Chan<bool>> token_ = MakeChan<bool>(1);
  std::shared_ptr<Signal> lastRequest_;

  std::uint64_t definitelySeen_ = 0;
  std::uint64_t perhapsSeen_ = 0;
  std::uint64_t neverSeen_ = 0;
  std::uint64_t discarded_ = 0;
};

// The task: serves `queryTags` and `ticks` (a waiting tick first) until either is closed. A sketch
// size the sketch refuses is logged as a warning and ends the task at once. `client` (absent: nothing
// is sent), `reporter` and `stats` may be absent; `agentName` is the configured name, made safe for
// metric names here.
void ProcessTags(QueryTagChan& queryTags, telemetry::TickChan& ticks, std::shared_ptr<api::Client> client,
                 std::shared_ptr<ResultReporter> reporter, const std::string& agentName,
                 std::shared_ptr<telemetry::SampleQueue> stats, const ProcessTagsOptions& options = {});

// The task as the run sequence starts it: registers the check-in component "ProcessTags" through
// `checkin` (absent: no reports), subscribes "ProcessTags" to `ticker`, runs ProcessTags, and
// unsubscribes and exits the component on every way out.
void RunProcessTags(telemetry::Ticker& ticker, const CheckinStart& checkin, QueryTagChan& queryTags,
                    std::shared_ptr<api::Client> client, std::shared_ptr<ResultReporter> reporter,
                    const std::string& agentName, std::shared_ptr<telemetry::SampleQueue> stats,
                    const ProcessTagsOptions& options = {});

}  // namespace qv::query
