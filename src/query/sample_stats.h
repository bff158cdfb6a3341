#pragma once
// SampleStats: the statistics and sampling task. For every query event it hands a new digest to the
// digest queue (and writes the query log row), runs the sample filter chain and, when the chain asks
// for it, builds a full-text query sample and offers it to the samples queue, from which the
// inter-agent link forwards it. Every outcome is reported as a SampleDigestState.

#include <chrono>
#include <cstdint>
#include <memory>

#include "api/client.h"
#include "api/query_sample.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/signal.h"
#include "query/digest_queue.h"
#include "query/filter_chain.h"
#include "query/query_event.h"
#include "query/query_log.h"
#include "query/result.h"
#include "query/sample_digest_state.h"
#include "query/sample_filter_chain.h"
#include "query/sample_metrics.h"
#include "telemetry/ticker.h"

namespace qv::query {

// The `samples` queue: query samples for the metrics-agent link. Its producer never waits.
using QuerySampleChan = Chan<std::shared_ptr<const api::QuerySample>>;

// The check-in component of the sampling task.
inline constexpr const char* kSampleStatsComponent = "SampleStats";

struct SampleStatsOptions {
  std::uint64_t hostId = 0;              // host-id
  bool dryRun = false;                   // dry-run: no digest is queued
  int maxSampleLength = 4096;            // max-sample-length
  int maxImportantSampleLength = 16384;  // max-important-sample-length
  SampleChainOptions chain;              // the filters built afresh on every start
  ConfiguredFilters configured;          // the filters that live as long as the process
  UniformSource uniform;                 // the probability filter's draws; absent: randomly seeded
  std::shared_ptr<QueryLog> queryLog;    // absent: no query log
  Clock* clock = nullptr;                // the filter chain's "now"; absent: real
};

// The sample of `event` for `verdict`: the event's fields, the host ID and the text, cut to
// max-important-sample-length for an important verdict and to max-sample-length otherwise (marked
// truncated when cut). The plan and the handler-private data are copied when the event offers them.
std::shared_ptr<const api::QuerySample> BuildQuerySample(const QueryEvent& event, Result verdict,
                                                         const SampleStatsOptions& options);

// The per-event work of one run of the sampling task, with its filter chain. Owned by the task.
class QuerySampler {
 public:
  // Builds the filter chain. `digests`, `samples` and `droppedSamples` may be absent. When the chain
  // cannot be built (a refused sketch size) the error is logged and no sample is taken.
  QuerySampler(const SampleStatsOptions& options, std::shared_ptr<DigestQueue> digests,
               std::shared_ptr<QuerySampleChan> samples,
               std::shared_ptr<SampleDigestStateQueue> droppedSamples);
  QuerySampler(const QuerySampler&) = delete;
  QuerySampler& operator=(const QuerySampler&) = delete;

  // Handles one event: digest, query log row, verdict, sample. State sends block.
  void HandleEvent(const QueryEvent& event);

 private:
  void report(SampleDigestState s);

  const SampleStatsOptions opts_;
  const std::shared_ptr<DigestQueue> digests_;
  const std::shared_ptr<QuerySampleChan> samples_;
  const std::shared_ptr<SampleDigestStateQueue> dropped_;
  Clock& clock_;
  FilterChain chain_;
};

// The sampling task: handles every event of `events` (fan-out output 1) until it is closed.
// `digests`, `samples` (absent with disable-sampling) and `droppedSamples` may be absent.
void SampleStats(QueryEventChan& events, const std::shared_ptr<DigestQueue>& digests,
                 const std::shared_ptr<QuerySampleChan>& samples,
                 const std::shared_ptr<SampleDigestStateQueue>& droppedSamples,
                 const SampleStatsOptions& options);

// The digest queue the sampling task's wrapper creates (digest-queue-size, max-query-slots,
// query-obfuscation, the API's bulk create, and the check-in registration of its sender).
struct DigestQueueOptions {
  int queueSize = 500;
  std::int64_t setCapacity = 20000;
  int obfuscation = kObfuscateRaw;
  BulkCreateFunc apiClient;
  CheckinStart checkin;
};

// The digest queue's sender connected to the service: the API client's bulk create of query records.
BulkCreateFunc QueriesBulkCreate(std::shared_ptr<api::Client> client);

// How long the sampling task waits, as it ends, for the digest sender's last pass.
inline constexpr std::chrono::seconds kDigestDrainWait{5};

// The sampling task as the run sequence starts it: registers the check-in component "SampleStats"
// through `dq.checkin` (absent: no reports), subscribes "DigestQueue" to `ticker`, creates the digest
// queue on that subscription (a refused set-up is logged and digests are then not queued), runs
// SampleStats, then closes the digest queue, waits up to kDigestDrainWait for its sender's last pass,
// unsubscribes and closes `quit`. Each digest the service accepted is counted as kDigestSent on
// `droppedSamples` (until `quit` closes). On a panic only the subscription and the component are left;
// the guard that restarts the task runs this again.
void RunSampleStats(const std::shared_ptr<telemetry::Ticker>& ticker, const DigestQueueOptions& dq,
                    QueryEventChan& events, const std::shared_ptr<QuerySampleChan>& samples,
                    const std::shared_ptr<SampleDigestStateQueue>& droppedSamples,
                    const std::shared_ptr<Signal>& quit, const SampleStatsOptions& options);

}  // namespace qv::query
