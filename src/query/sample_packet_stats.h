#pragma once
// SamplePacketStats: the capture statistics of one device's sniffer, once a second.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "capture/stat.h"
#include "query/sampling_task.h"

namespace qv::query {

// The ticker subscriber and check-in name of the task for `device`: "SamplePacketStats-" followed by
// the device name made safe for metric names.
std::string PacketStatsTaskName(std::string_view device);

// The request-byte and response-byte totals (payload plus headers) of all sniffers since start.
struct ByteTotals {
  std::uint64_t requestBytes = 0;
  std::uint64_t responseBytes = 0;
};

// Where the statistics come from: in the agent, the device's connection sniffer (GetPacketStats: the
// capture handle's statistics with the tracked connections, or the end-of-input error once the sniffer
// no longer runs) and the sniffers' process-wide byte totals (GetGlobalStats). Both are called from the
// task's thread.
struct PacketStatsSources {
  std::function<qv::Result<capture::Stat>()> packetStats;
  std::function<ByteTotals()> globalStats;
  // Optional: adds the points of the protocol decoder (decoding and capture loss) to the sample of the
  // task that reports the global totals.
  std::function<void(telemetry::Sample&)> extraPoints;
};

// On each tick asks for the packet statistics. End of input ends the task once the sniffer has answered
// before (until then it only skips the tick: the sniffer has not started running yet); any other error
// is logged ("PacketStats: <error>") and the tick skipped. Otherwise one sample goes to the stats queue (not
// in a dry run) with the names "agents.all.libpcap.<device>" + ".packets_received.tput",
// ".packets_captured.tput", ".packets_dropped.tput", ".packets_ifdropped.tput", one
// ".packets_decerr_<kind>.tput" per decoding error kind listed (all running totals, type 'd') and
// ".connections_tracked.count" (type 'g'). With `sendGlobalStats`, while the watched server is alive
// (host::IsAlive on the context's clock), it adds "host.status.bytes_received" and
// "host.status.bytes_sent" (type 'd'): the global request and response byte totals times
// `subsampleScale`. Returns when the tick queue is closed or the capture is over. One task.
void SamplePacketStats(std::string_view device, PacketStatsSources sources, std::shared_ptr<TickChan> ticks,
                       const SamplingContext& ctx, bool sendGlobalStats, std::uint64_t subsampleScale);

}  // namespace qv::query
