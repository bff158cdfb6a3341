/*
 * Collects query tags, skips those a byte sketch has surely seen, and groups the rest per query
 * ID. On ticks it sends the batch through the API at jittered intervals. A one-slot token gates
 * sends, so at most one request is in flight. Counters are reported as gauge points. ProcessTags
 * serves tags and ticks until the channels close.
 */
#include "query/process_tags.h"

#include <algorithm>
#include <optional>
#include <random>
#include <utility>

#include "base/checkin_state.h"
#include "base/task.h"
#include "log/log.h"
#include "query/sampling_task.h"
#include "stats/sketch_layout.h"
#include "telemetry/metric_name.h"

namespace qv::query {

namespace {

// The request of one batch, on its own task. The batch is not retried either way; its keys stay in
// the sketch, so those tags are sent again only once the sketch has forgotten them.
void putTags(api::Client& client, const std::vector<api::Query>& batch) {
  const api::ApiResult r = client.Queries.BulkCreate(batch);
  if (!r.ok()) {
    log::Warnln("can't update tags:", r.Err);
  } else if (r.Response && r.Response->StatusCode != 200) {
    log::Warnln("can't update tags: HTTP", r.Response->Status);
  }
}

// Already closed, so lastRequest_ starts out as if an earlier request had finished.
std::shared_ptr<Signal> closedSignal() {
  std::shared_ptr<Signal> s = MakeSignal();
  s->Close();
  return s;
}

}  // namespace

void ResultLogger::Report(const std::vector<api::Query>& queries) {
  QV_DEBUGF("Sent tags for %d queries", queries.size());
}

qv::Result<std::unique_ptr<TagProcessor>> TagProcessor::New(std::shared_ptr<api::Client> client,
                                                            std::shared_ptr<ResultReporter> reporter,
                                                            const std::string& agentName,
                                                            std::shared_ptr<telemetry::SampleQueue> stats,
                                                            const ProcessTagsOptions& options) {
  // A sketch size the layout does not support fails here; ProcessTags then logs a warning and
  // returns without serving tags.
  qv::Result<stats::SetByteSketch> seen = stats::SetByteSketch::NewSketch(options.maxTagSlots);
  if (!seen.ok()) return {nullptr, seen.err};
  return {std::make_unique<TagProcessor>(Key{}, std::move(client), std::move(reporter), agentName,
                                         std::move(stats), options, std::move(seen.value)),
          {}};
}

TagProcessor::TagProcessor(Key, std::shared_ptr<api::Client> client, std::shared_ptr<ResultReporter> reporter,
                           const std::string& agentName, std::shared_ptr<telemetry::SampleQueue> stats,
                           const ProcessTagsOptions& options, stats::SetByteSketch seen)
    : client_(std::move(client)),
      reporter_(std::move(reporter)),
      stats_(std::move(stats)),
      hostId_(options.hostId),
      dryRun_(options.dryRun),
      clock_(options.clock != nullptr ? *options.clock : Clock::Real()),
      uniform_(options.uniform ? options.uniform : SeededUniform(std::random_device{}())),
      prefix_("agents." + telemetry::ScrubMetricNameComponent(agentName) + ".querytag."),
      seen_(std::move(seen)),
      nextSend_(clock_.Now() + kTagSendInterval),
      lastRequest_(closedSignal()) {
  // Puts in the single send token, so the first Tick that is due finds it.
  token_->Send(true);
}

void TagProcessor::Add(const QueryTag& tag) {
  // Once pending_ reaches the batch limit, further tags in the interval are only counted as
  // discarded, before the sketch sees them, so they are not marked as seen.
  if (pending_ >= batchLimit_) {
    ++discarded_;
    return;
  }
  key_.assign(std::to_string(tag.Query));
  key_ += ':';
  key_ += tag.Key;
  key_ += ':';
  key_ += tag.Value;
  // The key is the query ID, tag key and value joined by ':', as in 42:env:prod. A certainly seen
  // tag is dropped, while an uncertain one is sent again.
  switch (seen_.Update(key_)) {
    case stats::SeenCertainty::Seen:
      ++definitelySeen_;
      return;
    case stats::SeenCertainty::Uncertain:
      ++perhapsSeen_;
      break;
    case stats::SeenCertainty::Unseen:
      ++neverSeen_;
      break;
  }
  ++pending_;
  if (tag.Query == 0) return;
  // index_ maps a query ID to its position in batch_, so all tags of one query share one entry,
  // and values of a repeated key are appended in order.
  auto [at, added] = index_.try_emplace(tag.Query, batch_.size());
  if (added) {
    batch_.emplace_back();
    batch_.back().Id = tag.Query;
  }
  batch_[at->second].Tags[tag.Key].push_back(tag.Value);
}

void TagProcessor::Tick(telemetry::TickTime tick) {
  telemetry::Sample sample;
  const Clock::WallTime now = clock_.Now();
  // pending_ can be above zero with an empty batch, because tags with query ID 0 are counted but
  // not batched.
  if (now > nextSend_ && pending_ > 0) {
    if (token_->TryRecv()) {
      // The next wait is 0.9 to 1.1 times kTagSendInterval, since uniform_() is in [0, 1) and is
      // divided by 5.
      const std::chrono::duration<double> wait = kTagSendInterval * (0.9 + uniform_() / 5);
      nextSend_ = now + std::chrono::duration_cast<Clock::WallTime::duration>(wait);
      batchLimit_ = std::min(batchLimit_ + kTagBatchLimitStep, kMaxTagBatchLimit);
      std::vector<api::Query> batch = std::exchange(batch_, {});
      index_.clear();
      if (reporter_) reporter_->Report(batch);
      if (stats_) sample.Set(prefix_ + "new.tput", static_cast<double>(pending_), telemetry::kTypeGauge);
      // Without a client, in a dry run, or with an empty batch, no request is made, so the token
      // goes straight back.
      if (!client_ || dryRun_ || batch.empty()) {
        token_->Send(true);
      } else {
        // The request task holds copies of the client and token and returns the token when done;
        // while it runs, due ticks report send_wait instead of starting another send.
        lastRequest_ = Go(std::string(kProcessTagsComponent) + ".put",
                          [client = client_, token = token_, batch = std::move(batch)] {
                            putTags(*client, batch);
                            token->Send(true);
                          });
      }
      pending_ = 0;
    } else if (stats_) {
      // The send is due, but the previous request still holds the token.
      sample.Set(prefix_ + "send_wait.tput", 1, telemetry::kTypeGauge);
    }
  }
  takeCounters(sample);
  // Every Set is guarded by stats_, so points exist only when there is a queue to dereference.
  if (!sample.Points.empty()) {
    sample.Host = hostId_;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(tick.time_since_epoch()).count();
    sample.Timestamp = host::Ts(static_cast<std::uint32_t>(seconds));
    stats_->Send(std::move(sample));
  }
}

void TagProcessor::takeCounters(telemetry::Sample& sample) {
  const std::pair<const char*, std::uint64_t*> counters[] = {
      {"sketch.definitely_seen.tput", &definitelySeen_},
      {"sketch.perhaps_seen.tput", &perhapsSeen_},
      {"sketch.never_seen.tput", &neverSeen_},
      {"discarded.tput", &discarded_},
  };
  // Counters are zeroed every tick even without stats_, so each gauge holds one tick's count.
  for (const auto& [suffix, count] : counters) {
    if (stats_ && *count != 0)
      sample.Set(prefix_ + suffix, static_cast<double>(*count), telemetry::kTypeGauge);
    *count = 0;
  }
}

void ProcessTags(QueryTagChan& queryTags, telemetry::TickChan& ticks, std::shared_ptr<api::Client> client,
                 std::shared_ptr<ResultReporter> reporter, const std::string& agentName,
                 std::shared_ptr<telemetry::SampleQueue> stats, const ProcessTagsOptions& options) {
  qv::Result<std::unique_ptr<TagProcessor>> made =
      TagProcessor::New(std::move(client), std::move(reporter), agentName, std::move(stats), options);
  if (!made.ok()) {
    log::Warnf("query tags will not be sent: max-tag-slots %d: %v; set it from 0 to %d", options.maxTagSlots,
               made.err, stats::SketchLayout::kMaxSize);
    return;
  }
  TagProcessor& tags = *made.value;
  ServeUntilClosed(
      queryTags, ticks, [&](const QueryTag& tag) { tags.Add(tag); },
      [&](telemetry::TickTime tick) { tags.Tick(tick); });
}

void RunProcessTags(telemetry::Ticker& ticker, const CheckinStart& checkin, QueryTagChan& queryTags,
                    std::shared_ptr<api::Client> client, std::shared_ptr<ResultReporter> reporter,
                    const std::string& agentName, std::shared_ptr<telemetry::SampleQueue> stats,
                    const ProcessTagsOptions& options) {
  const std::shared_ptr<State> state = checkin ? checkin(kProcessTagsComponent) : nullptr;
  std::optional<StateExit> exit;
  if (state) exit.emplace(*state);
  const std::shared_ptr<telemetry::Subscriber> sub = ticker.Subscribe(kProcessTagsComponent);
  // Unsubscribes on any return, including when ProcessTags returns early because the processor
  // could not be built.
  struct Leave {
    telemetry::Subscriber& sub;
    ~Leave() { sub.Unsubscribe(); }
  } leave{*sub};
  ProcessTags(queryTags, *sub->C(), std::move(client), std::move(reporter), agentName, std::move(stats),
              options);
}

}  // namespace qv::query
