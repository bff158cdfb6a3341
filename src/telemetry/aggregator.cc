#include "telemetry/aggregator.h"

#include "log/log.h"
#include "telemetry/binary_sender.h"
#include "telemetry/client.h"
#include "telemetry/plain_sender.h"

namespace qv::telemetry {

Error ProbeAggregator(const std::string& uri) {
  auto made = NewClient("auto", uri);
  if (!made.ok()) return made.err;
  Result<std::size_t> r = made.value->Write({});
  made.value->Close();
  return r.err;
}

Result<std::string> PickAggregator(const std::vector<std::string>& uris, Clock& clock,
                                   const AggregatorProbe& probe) {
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

void SendToAggregator(const std::vector<std::string>& uris, bool binProto, const std::string& agentName,
                      const std::shared_ptr<SampleQueue>& stats, const std::shared_ptr<Signal>& done,
                      State& state, const SenderOptions& options) {
  StateExit exit(state);
  Result<std::string> picked = PickAggregator(uris, *options.clock);
  if (!picked.ok()) log::Fatalf("%v", picked.err);
  const std::string& uri = picked.value;
  log::Printf("Using aggregator URI %s", uri);
  if (binProto) {
    aggregator::SendGobsToAggregator(stats, done, uri, agentName, options);
    return;
  }
  if (Error err = aggregator::SendToAggregator(stats, done, uri, agentName, options)) {
    state.Error(err.Message());
    log::Printf("SendToAggregator(%s): %v; samples are discarded", uri, err);
    while (stats->Recv()) {
    }
    if (done) done->CloseOnce();
  }
}

}  // namespace qv::telemetry
