/*
 * Runs the task that tallies the sampling outcomes for one agent and watches how fast new digests
 * are sent. The count callback adds each state taken off the queue to a per-state total and feeds
 * the rate detector. The emit callback runs on each tick and turns the totals and the detector's
 * rate into one stats sample. When the rate is high and autolimit is on, it raises the digest
 * level and sends a warning event. Both callbacks share the counts array and the detector. After
 * ServeUntilClosed returns, the states still queued are counted and one last sample is emitted.
 */
#include "query/track_samples_digests.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/format.h"
#include "host/uuid.h"
#include "log/log.h"
#include "stats/digest_level.h"
#include "stats/rate_detector.h"

namespace qv::query {

namespace {

// The point of each state, by its code.
constexpr std::array<const char*, kSampleDigestStates> kStatePoints = {
    ".samples_sent.tput",        ".samples_failedsend.tput", ".samples_audit.tput", ".samples_important.tput",
    ".samples_ratelimited.tput", ".samples_dropped.tput",    ".digests_sent.tput",  ".digests_discarded.tput",
};

// Truncates the wall time to whole seconds since the epoch, narrowed to 32 bits for the event's
// start field.
std::uint32_t unixSeconds(Clock::WallTime t) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

void sendHighRateEvent(api::Client* client, const SamplingContext& ctx, const std::string& metric,
                       double rate) {
  api::Event event;
  event.Type = "High Distinct Query Rate";
  event.Level = "warn";
  event.Metric = metric;
  event.Host = ctx.hostId;
  event.UUID = host::Rand();
  event.Start = unixSeconds(ctx.clock->Now());
  event.Message = Sprintf(
      "High distinct query rate detected at ~%.1f new queries / sec. The digest level has been "
      "increased in the agent to limit the number of distinct queries. Please contact Quorvane for support.",
      rate);
  // A missing client is handled as a failed send, so the message still reaches the log.
  const Error err = client != nullptr ? client->Events.Create(event).Err : Error::New("no API client");
  if (!err.IsNil()) {
    log::Warnln("Failed to send high distinct query rate event:", err);
    log::Println(event.Message);
  }
}

}  // namespace

void TrackSamplesDigests(std::shared_ptr<api::Client> client,
                         std::shared_ptr<SampleDigestStateQueue> droppedSamples,
                         std::shared_ptr<TickChan> ticks, const SamplingContext& ctx,
                         const DigestRateGuard& guard) {
  const std::string prefix = ctx.AgentPrefix();
  std::array<std::string, kSampleDigestStates> names;
  // Built once, so a tick only indexes them: names[i] is the point for the state whose code is i,
  // matching counts[i].
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = prefix + kStatePoints[i];
  const std::string avgName = prefix + ".digests.avg_tput";
  const std::string highName = prefix + ".digests.high_rate";

  stats::DigestLevel* level = stats::DigestLevelForAgent(ctx.agentMetricName);
  stats::ratedetector::Detector detector =
      stats::ratedetector::Detector::New(guard.maxAvgDigestRate, ctx.clock->Now());
  // Running totals since the task started; emit never zeroes them, which is why they are set with
  // the total type.
  std::array<std::uint64_t, kSampleDigestStates> counts{};

  auto emit = [&](TickTime tick) {
    telemetry::Sample sample = ctx.NewSample(tick);
    for (std::size_t i = 0; i < counts.size(); ++i) {
      sample.Set(names[i], static_cast<double>(counts[i]), telemetry::kTypeTotal);
    }
    sample.Set(avgName, detector.Rate(), telemetry::kTypeGauge);
    if (detector.HighRate()) {
      sample.Set(highName, 1, telemetry::kTypeGauge);
      // When Increase() returns false the event is not sent and the detector is not reset, so a
      // rate that stays high only keeps reporting high_rate = 1 on each tick.
      if (guard.autolimit && level != nullptr && level->Increase()) {
        sendHighRateEvent(client.get(), ctx, avgName, detector.Rate());
        // The new level changes what counts as a new digest: judge the rate afresh.
        detector = stats::ratedetector::Detector::New(guard.maxAvgDigestRate, ctx.clock->Now());
      }
    }
    ctx.Put(std::move(sample));
  };
  auto count = [&](SampleDigestState state) {
    const auto code = static_cast<std::uint8_t>(state);
    if (code < counts.size()) {
      ++counts[code];
    } else {
      log::Warnln("Unknown Sample status sent to TrackSamplesDigests", code);
    }
    // Each state, known or not, is passed to the detector with the current time; only kDigestSent
    // passes 1.
    detector.Inc(state == SampleDigestState::kDigestSent ? 1 : 0, ctx.clock->Now());
  };
  ServeUntilClosed(*droppedSamples, *ticks, count, emit);
  // The loop may end on its ticks with states still queued (the digest sender's last pass at a stop):
  // they belong to the last partial second, which no tick will carry now.
  while (std::optional<SampleDigestState> state = droppedSamples->TryRecv()) count(*state);
  // Uses the current clock time as the tick, so the last partial second still gets a sample.
  emit(ctx.clock->Now());
}

}  // namespace qv::query
