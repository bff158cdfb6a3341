/*
 * Turns each query event into a queued digest, a filter-chain verdict and possibly a full-text
 * sample, and reports every outcome as a SampleDigestState. QuerySampler holds the chain and
 * queues for one run, and SampleStats feeds it events until the events queue closes.
 * RunSampleStats wraps that loop with the digest queue's creation and shutdown. At the end the
 * order matters: close the queue and tick it to flush, stop delivery counting under its mutex,
 * unsubscribe, then close quit.
 */
#include "query/sample_stats.h"

#include <mutex>
#include <random>
#include <utility>

#include "log/log.h"

namespace qv::query {
namespace {

// An injected source wins; otherwise a fresh random_device seed is used, so each run's probability
// draws differ.
UniformSource uniformOf(const SampleStatsOptions& o) {
  return o.uniform ? o.uniform : SeededUniform(std::random_device{}());
}

// A chain that fails to build is replaced by a default FilterChain, so the task keeps running and
// digests are still queued.
FilterChain buildChain(const SampleStatsOptions& o) {
  qv::Result<FilterChain> chain = NewSampleFilterChain(o.chain, o.configured, uniformOf(o));
  if (!chain.ok()) {
    log::Warnf("sample filters: %v; no query samples will be taken", chain.err);
    return FilterChain();
  }
  return std::move(chain.value);
}

}  // namespace

std::shared_ptr<const api::QuerySample> BuildQuerySample(const QueryEvent& e, Result verdict,
                                                         const SampleStatsOptions& o) {
  const std::uint64_t id = e.QueryID();
  const std::string_view text = e.Text();
  const int limit = verdict.Important() ? o.maxImportantSampleLength : o.maxSampleLength;
  // A negative configured length clamps to 0, so any non-empty text is cut to nothing and marked
  // truncated.
  const std::size_t max = limit < 0 ? 0 : static_cast<std::size_t>(limit);
  auto s = std::make_shared<api::QuerySample>();
  // Example: with max-sample-length 4096, a 5000-byte unimportant text keeps its first 4096 bytes
  // and sets Truncated, while a 4096-byte text is copied whole.
  if (text.size() > max) {
    if (verdict.Important()) {
      QV_DEBUGF("Sample text for important query %016x/%s is too long, truncating sample.", id, e.Action());
    } else {
      QV_DEBUGF("Sample text for query %016x/%s is too long, truncating sample.", id, e.Action());
    }
    s->Text.assign(text.substr(0, max));
    s->Truncated = true;
  } else {
    QV_DEBUGF("capturing sample for %016x/%s db=%q len=%d warn=%t error=%t tags=%d", id, e.Action(),
              e.Database(), text.size(), e.Warnings() > 0, !e.Error().empty(), e.Tags().size());
    s->Text.assign(text);
  }
  s->Query = id;
  s->Database.assign(e.Database());
  s->User.assign(e.User());
  s->Origin.assign(e.Origin());
  s->ApplicationName.assign(e.ApplicationName());
  s->Host = o.hostId;
  s->Ts = UnixSeconds32(e.Timestamp());
  s->Latency = std::chrono::duration<double>(e.Duration()).count();
  s->SampleError.assign(e.Error());
  s->SampleWarnings = e.Warnings();
  s->TextEmptyReason.assign(e.TextEmptyReason());
  s->ConnectionId.assign(e.ConnectionId());
  // Plan and handler-private data are optional capabilities found by dynamic_cast; an empty plan
  // or empty data leaves the field unset.
  if (const auto* withPlan = dynamic_cast<const QueryEventWithPlan*>(&e)) {
    if (std::string plan = withPlan->Plan(); !plan.empty()) s->Plan = api::AnyValue::String(std::move(plan));
  }
  if (const auto* internal = dynamic_cast<const QueryEventInternal*>(&e)) {
    if (auto data = internal->Internal(); !data.empty()) s->Internal = std::move(data);
  }
  return s;
}

// The chain is built only when a samples queue exists; without one it stays default and
// HandleEvent returns before consulting it.
QuerySampler::QuerySampler(const SampleStatsOptions& options, std::shared_ptr<DigestQueue> digests,
                           std::shared_ptr<QuerySampleChan> samples,
                           std::shared_ptr<SampleDigestStateQueue> dropped)
    : opts_(options),
      digests_(std::move(digests)),
      samples_(std::move(samples)),
      dropped_(std::move(dropped)),
      clock_(options.clock != nullptr ? *options.clock : Clock::Real()),
      chain_(samples_ ? buildChain(opts_) : FilterChain()) {}

void QuerySampler::report(SampleDigestState s) {
  // Waits while the state queue is full; with no queue the report is simply dropped.
  if (dropped_) dropped_->Send(s);
}

void QuerySampler::HandleEvent(const QueryEvent& e) {
  if (e.IsBlacklisted()) return;
  if (!opts_.dryRun) {
    // Digests are queued only outside a dry run and only for events that carry one; a missing
    // digest queue counts as skipped.
    if (const std::string_view digest = e.Digest(); !digest.empty()) {
      const QueueStatus status =
          digests_ ? digests_->QueueQueryDigest(e.QueryID(), 0, "", digest) : QueueStatus::kSkipped;
      switch (status) {
        case QueueStatus::kQueued:
          // Counted as sent once the service has it: the digest queue reports each delivery.
          if (opts_.queryLog) logQuery(*opts_.queryLog, e);
          break;
        case QueueStatus::kSkipped:
          break;
        case QueueStatus::kFull:
          report(SampleDigestState::kDigestDiscarded);
          break;
        default:
          QV_DEBUGF("Unknown status queueing digest: %d", static_cast<int>(status));
      }
    }
  }
  if (!samples_) return;
  const Result verdict = chain_.Check(clock_.Now(), e);
  // The flags are independent, so one verdict can report several states, such as important and
  // audit, before the drop or sample decision.
  if (verdict.Important()) report(SampleDigestState::kImportant);
  if (verdict.Audit()) report(SampleDigestState::kAudit);
  if (verdict.RateLimited()) report(SampleDigestState::kRateLimited);
  if (verdict.Drop()) {
    report(SampleDigestState::kDrop);
    return;
  }
  // An event with query ID 0 is never sampled, even on a sampling verdict, and reports nothing
  // further.
  if (!verdict.Sample() || e.QueryID() == 0) return;
  // TrySend never waits: a full samples queue loses the sample and reports kSampleFailedSend
  // rather than stalling the event loop.
  if (samples_->TrySend(BuildQuerySample(e, verdict, opts_))) {
    report(SampleDigestState::kSampleSent);
  } else {
    QV_DEBUGF("unable to send sample for %016x/%s", e.QueryID(), e.Action());
    report(SampleDigestState::kSampleFailedSend);
  }
}

void SampleStats(QueryEventChan& events, const std::shared_ptr<DigestQueue>& digests,
                 const std::shared_ptr<QuerySampleChan>& samples,
                 const std::shared_ptr<SampleDigestStateQueue>& droppedSamples,
                 const SampleStatsOptions& options) {
  QuerySampler sampler(options, digests, samples, droppedSamples);
  while (std::optional<std::shared_ptr<QueryEvent>> e = events.Recv()) {
    if (*e) sampler.HandleEvent(**e);
  }
}

BulkCreateFunc QueriesBulkCreate(std::shared_ptr<api::Client> client) {
  return [client = std::move(client)](std::span<const QueryRecord> queries) {
    std::vector<api::Query> out;
    out.reserve(queries.size());
    for (const QueryRecord& q : queries) out.push_back({q.Id, q.Created, q.Type, q.Digest, q.Tags});
    return client->Queries.BulkCreate(out).Err;
  };
}

void RunSampleStats(const std::shared_ptr<telemetry::Ticker>& ticker, const DigestQueueOptions& dq,
                    QueryEventChan& events, const std::shared_ptr<QuerySampleChan>& samples,
                    const std::shared_ptr<SampleDigestStateQueue>& droppedSamples,
                    const std::shared_ptr<Signal>& quit, const SampleStatsOptions& options) {
  const std::shared_ptr<State> state = dq.checkin ? dq.checkin(kSampleStatsComponent) : nullptr;
  std::optional<StateExit> exit;
  if (state) exit.emplace(*state);
  const std::shared_ptr<telemetry::Subscriber> sub = ticker->Subscribe(kDigestQueueSubscriber);
  // Deliveries are counted on droppedSamples only while it is sure to be open: until this task has
  // signalled its end, after which the run sequence may close it.
  struct Delivery {
    std::mutex mu;
    bool open = true;  // guarded by mu
  };
  // Held by shared pointer because the delivered callback captures it, so it stays valid for as
  // long as that callback is held.
  const auto delivery = std::make_shared<Delivery>();
  struct Leave {
    telemetry::Subscriber& sub;
    Delivery& delivery;
    // Runs on every exit, an exception included: it shuts delivery counting off before
    // unsubscribing, so no count reaches droppedSamples after the task is gone.
    ~Leave() {
      {
        std::lock_guard lock(delivery.mu);
        delivery.open = false;
      }
      sub.Unsubscribe();
    }
  } leave{*sub, *delivery};
  DeliveredFunc delivered;
  if (droppedSamples) {
    delivered = [delivery, droppedSamples](std::size_t n) {
      std::lock_guard lock(delivery->mu);
      // The open flag is checked before each send, under the lock, so a close stops a batch
      // midway; with n = 3 after the close, nothing is sent.
      for (std::size_t i = 0; i < n && delivery->open; ++i)
        droppedSamples->Send(SampleDigestState::kDigestSent);
    };
  }
  // Without a sender (no service) the digests have nowhere to go: no queue.
  qv::Result<std::shared_ptr<DigestQueue>> digests{nullptr, {}};
  // Without an API client, digests holds a null queue and no error, so SampleStats sees an absent
  // queue and skips every digest.
  if (dq.apiClient) {
    digests = NewDigestQueue(dq.queueSize, dq.setCapacity, dq.obfuscation, dq.apiClient, sub->C(), nullptr,
                             dq.checkin, std::move(delivered));
  }
  if (!digests.ok()) log::Warnf("digest queue: %v; query digests will not be sent", digests.err);
  SampleStats(events, digests.value, samples, droppedSamples, options);
  // The sender makes its last pass at its next tick, which is given now rather than waited for; the
  // subscription it ticks on must outlive that pass.
  if (digests.value) {
    // Closing and then sending a tick lets the sender make its final pass at once; TrySend drops
    // that tick if the tick queue has no room.
    digests.value->Close();
    // The ticker closes the queue only once stopped, which the run sequence does after this task ends.
    if (const std::shared_ptr<telemetry::TickChan> ticks = sub->C(); !ticks->Closed()) {
      (void)ticks->TrySend(options.clock != nullptr ? options.clock->Now() : Clock::Real().Now());
    }
    if (!digests.value->Done()->WaitFor(kDigestDrainWait)) {
      log::Warnf("digest queue: the last digests were not sent within %v", kDigestDrainWait);
    }
  }
  {
    // Closed here as well as in Leave, so on the normal path counting stops before quit is closed
    // and the run sequence may close droppedSamples.
    std::lock_guard lock(delivery->mu);
    delivery->open = false;
  }
  sub->Unsubscribe();
  quit->CloseOnce();
}

}  // namespace qv::query
