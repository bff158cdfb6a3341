/*
 * Chooses the aggregator to send samples to and runs the sender for it. PickAggregator probes the
 * URIs in order, retrying each one until kProbeWindow has passed since the start. SendToAggregator
 * sends directly when the first URI answered. When only a fallback answered, it relays the sample
 * queue to a sender on that fallback, reprobes the earlier URIs every kReprobeEvery and switches
 * to one that answers.
 */
#include "telemetry/aggregator.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "base/select.h"
#include "base/task.h"
#include "log/log.h"
#include "telemetry/binary_sender.h"
#include "telemetry/client.h"
#include "telemetry/plain_sender.h"

namespace qv::telemetry {

Error ProbeAggregator(const std::string& uri) {
  // The probe opens a client and writes an empty message. Close runs whatever the write's outcome,
  // and only the write error is returned.
  auto made = NewClient("auto", uri);
  if (!made.ok()) return made.err;
  Result<std::size_t> r = made.value->Write({});
  made.value->Close();
  return r.err;
}

Result<std::string> PickAggregator(const std::vector<std::string>& uris, Clock& clock,
                                   const AggregatorProbe& probe) {
  // One window serves all URIs, so once it has run out, each later URI gets a single probe.
  // Example: if the first URI used up the whole window, the second is tried once and, on failure,
  // logged and skipped.
  const Clock::MonoTime start = clock.Monotonic();
  for (const std::string& uri : uris) {
    for (;;) {
      Error err = probe(uri);
      if (!err) return {uri, {}};
      if (clock.Monotonic() - start >= kProbeWindow) {
        log::Printf("Ignoring aggregator URI %s: %v", uri, err);
        break;
      }
      clock.Sleep(kProbeRetry);
    }
  }
  return {{}, Error::New("No valid aggregator URIs")};
}

namespace {

// The binary or the plain sender on `uri`, until `stats` is closed and drained; `done` closes then.
void runSender(const std::string& uri, bool binProto, const std::string& agentName,
               const std::shared_ptr<SampleQueue>& stats, const std::shared_ptr<Signal>& done, State& state,
               const SenderOptions& options) {
  log::Printf("Using aggregator URI %s", uri);
  if (binProto) {
    aggregator::SendGobsToAggregator(stats, done, uri, agentName, options);
    return;
  }
  if (Error err = aggregator::SendToAggregator(stats, done, uri, agentName, options)) {
    state.Error(err.Message());
    log::Printf("SendToAggregator(%s): %v; samples are discarded", uri, err);
    // Samples are received and discarded until the queue is closed, then done is closed.
    while (stats->Recv()) {
    }
    if (done) done->CloseOnce();
  }
}

}  // namespace

void SendToAggregator(const std::vector<std::string>& uris, bool binProto, const std::string& agentName,
                      const std::shared_ptr<SampleQueue>& stats, const std::shared_ptr<Signal>& done,
                      State& state, const SenderOptions& options) {
  StateExit exit(state);
  SenderOptions o = options;
  o.checkin = &state;
  const AggregatorProbe probe = options.probe ? options.probe : AggregatorProbe(ProbeAggregator);
  Result<std::string> picked = PickAggregator(uris, *options.clock, probe);
  // Reached when no URI answered within the probe window.
  if (!picked.ok()) log::Fatalf("%v", picked.err);
  // at is the index of the picked URI. Index 0 skips the relay loop and sends directly.
  std::size_t at = static_cast<std::size_t>(std::find(uris.begin(), uris.end(), picked.value) - uris.begin());

  // A fallback serves through a relay queue, so that it can be ended for a better address: the earlier
  // ones are probed again every kReprobeEvery (an aggregator may start after the agent).
  while (at > 0 && at < uris.size()) {
    o.fallbackNote = Sprintf("using the fallback aggregator URI %s; %s did not answer", uris[at], uris[0]);
    state.Warn(o.fallbackNote);
    // The relay gets the same capacity as the stats queue.
    auto relay = MakeChan<Sample>(stats->Cap());
    auto relayDone = MakeSignal();
    std::shared_ptr<Signal> sender =
        Go("aggregator-fallback", [uri = uris[at], binProto, agentName, relay, relayDone, &state, o] {
          runSender(uri, binProto, agentName, relay, relayDone, state, o);
        });
    std::unique_ptr<Timer> reprobe = options.clock->NewTicker(kReprobeEvery);
    std::optional<std::size_t> better;
    bool closed = false;
    while (!closed && !better) {
      Select()
          .Recv(*stats,
                [&](std::optional<Sample> s) {
                  if (s) {
                    relay->Send(std::move(*s));
                  } else {
                    closed = true;
                  }
                })
          .Recv(reprobe->C(),
                [&](std::optional<Clock::WallTime>) {
                  // Only URIs before the current one are probed, lowest index first, so a switch
                  // always moves toward uris[0].
                  for (std::size_t i = 0; i < at && !better; ++i) {
                    if (!probe(uris[i])) better = i;
                  }
                })
          .Run();
    }
    // Closing the relay lets the fallback sender finish. The wait makes sure it has returned
    // before another sender starts or the function returns.
    relay->Close();
    sender->Wait();
    if (closed) {
      // The stats queue was closed. done is closed here because the fallback sender was given
      // relayDone, not done.
      if (done) done->CloseOnce();
      return;
    }
    log::Printf("Aggregator URI %s answers again", uris[*better]);
    // The loop goes on while the better URI is still a fallback. A switch to index 0 leaves the
    // loop and serves stats directly below.
    at = *better;
  }
  // The final sender serves the chosen URI itself, so it carries no fallback note.
  o.fallbackNote.clear();
  runSender(uris[at], binProto, agentName, stats, done, state, o);
}

}  // namespace qv::telemetry
