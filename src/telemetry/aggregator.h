#pragma once
// The aggregator sender task the run sequence starts: it picks the first aggregator address that
// works and runs the binary or the plain sender with it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/checkin_state.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"
#include "telemetry/sample.h"
#include "telemetry/sender.h"

namespace qv::telemetry {

// The check-in component of the aggregator sender task.
inline constexpr const char* kAggregatorComponent = "aggregator.SendToAggregator";
// The time all addresses share to answer the start-up probe, and the pause between two attempts.
inline constexpr std::chrono::seconds kProbeWindow{4};
inline constexpr std::chrono::milliseconds kProbeRetry{300};
// While a fallback address serves, how often the earlier ones are probed again.
inline constexpr std::chrono::minutes kReprobeEvery{1};

// Creates a client for `uri` (network "auto"), writes an empty buffer through it and closes it: a
// UDP address needs only to resolve (an empty datagram leaves without a receiver), a unix socket must
// accept a connection.
Error ProbeAggregator(const std::string& uri);

using AggregatorProbe = std::function<Error(const std::string& uri)>;

// The first of `uris` whose probe succeeds. An address that fails is tried again every 300 ms as long
// as less than 4 seconds have passed since the call began; then "Ignoring aggregator URI %s: %v" is
// logged with its last error and the next address is tried. The 4 seconds are shared: once they are
// over, each further address gets a single attempt. The error "No valid aggregator URIs" when none
// worked. Sleeps through `clock`.
Result<std::string> PickAggregator(const std::vector<std::string>& uris, Clock& clock,
                                   const AggregatorProbe& probe = ProbeAggregator);

// The aggregator sender task, for the run sequence to start under the panic guard. Picks the address
// (PickAggregator; none working ends the process with the fatal line "No valid aggregator URIs"), logs
// "Using aggregator URI %s", and runs the binary sender (binProto) or the plain sender with it until
// `stats` is closed and drained; `done` is closed when it has ended. `state` is the check-in handle of
// the component kAggregatorComponent: it mirrors the writes (Error at a failing one, OK again at the
// next good one) and is marked exited when this returns.
//
// When a later address than the first was picked (a fallback), `state` says so as a warning, and the
// earlier addresses are probed again every kReprobeEvery (options.clock); the first that answers takes
// over ("Aggregator URI %s answers again"), after the fallback's sender has flushed what it held.
//
// When the plain sender refuses the address (a unix socket), the task reports that error on `state`
// and in the log and then keeps reading `stats`, discarding the samples, until the queue is closed, so
// that the producers never block on a queue nobody reads and shutdown still sees `done`.
void SendToAggregator(const std::vector<std::string>& uris, bool binProto, const std::string& agentName,
                      const std::shared_ptr<SampleQueue>& stats, const std::shared_ptr<Signal>& done,
                      State& state, const SenderOptions& options = {});

}  // namespace qv::telemetry
