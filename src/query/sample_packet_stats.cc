#include "query/sample_packet_stats.h"

#include <optional>

#include "host/dbstatus.h"
#include "log/log.h"
#include "telemetry/metric_name.h"

namespace qv::query {

std::string PacketStatsTaskName(std::string_view device) {
  return "SamplePacketStats-" + telemetry::ScrubMetricNameComponent(device);
}

void SamplePacketStats(std::string_view device, PacketStatsSources sources, std::shared_ptr<TickChan> ticks,
                       const SamplingContext& ctx, bool sendGlobalStats, std::uint64_t subsampleScale) {
  const std::string prefix = "agents.all.libpcap." + telemetry::ScrubMetricNameComponent(device);
  const std::string received = prefix + ".packets_received.tput";
  const std::string captured = prefix + ".packets_captured.tput";
  const std::string dropped = prefix + ".packets_dropped.tput";
  const std::string ifDropped = prefix + ".packets_ifdropped.tput";
  const std::string tracked = prefix + ".connections_tracked.count";
  const std::string decodeErrPrefix = prefix + ".packets_decerr_";
  const double scale = static_cast<double>(subsampleScale);

  // The task starts before its sniffer runs; until the sniffer has answered once, end of input means
  // "not running yet" rather than "over", or a first tick in between would end the statistics for good.
  bool answered = false;
  while (std::optional<TickTime> tick = ticks->Recv()) {
    Result<capture::Stat> stats = sources.packetStats();
    if (stats.err.Is(EndOfInput())) {
      if (answered) return;
      continue;
    }
    answered = true;
    if (!stats.ok()) {
      log::Warnf("PacketStats: %v", stats.err);
      continue;
    }
    const capture::Stat& s = stats.value;
    telemetry::Sample sample = ctx.NewSample(*tick);
    sample.Set(received, s.Received, telemetry::kTypeTotal);
    sample.Set(captured, s.Captured, telemetry::kTypeTotal);
    sample.Set(dropped, s.Dropped, telemetry::kTypeTotal);
    sample.Set(ifDropped, s.IfDropped, telemetry::kTypeTotal);
    for (const auto& [kind, count] : s.DecodeErr) {
      sample.Set(decodeErrPrefix + kind + ".tput", count, telemetry::kTypeTotal);
    }
    sample.Set(tracked, s.ConnTracked, telemetry::kTypeGauge);
    if (sendGlobalStats && host::IsAlive(*ctx.clock)) {
      const ByteTotals totals = sources.globalStats();
      // In floating point, so that a long-running total times the scale cannot wrap.
      sample.Set("host.status.bytes_received", static_cast<double>(totals.requestBytes) * scale,
                 telemetry::kTypeTotal);
      sample.Set("host.status.bytes_sent", static_cast<double>(totals.responseBytes) * scale,
                 telemetry::kTypeTotal);
    }
    if (sendGlobalStats && sources.extraPoints) sources.extraPoints(sample);
    ctx.Put(std::move(sample));
  }
}

}  // namespace qv::query
