/*
 * Owns the agent's local outputs: a request-metrics aggregate, an optional event log and an
 * optional Prometheus endpoint. Start builds them from the options and exits the process with
 * status 1 if one cannot be opened. Consume, CountConnections and TeeConnections each start a task
 * that drains a channel. The counting tasks feed the shared Health record, which the endpoint's
 * collector reads on each scrape. AddDevice registers sniffers for packet counts. Close waits for
 * every task, so the input channels must be closed first, then closes the log and drops the
 * endpoint.
 */
#include "agent/local_outputs.h"

#include <array>
#include <atomic>
#include <chrono>

#include "agent/fatal_exit.h"
#include "agent/identity.h"
#include "agent/option_setup.h"
#include "base/format.h"
#include "base/task.h"
#include "es/decode_counters.h"
#include "export/agent_collector.h"
#include "log/log.h"

namespace qv::agent {

namespace {

// A scrape reads the sniffers' packet counts (under the sniffers' lock) at most this often.
constexpr auto kDeviceStatsMaxAge = std::chrono::seconds(1);
constexpr std::size_t kConnectionEvents = 9;
constexpr int kStatusSetup = 1;

}  // namespace

// Joins the destinations English-style. Three give "A, B and C", two give "A and B", one gives
// just "A", and none gives an empty string.
std::string LocalDestinations(const Options& opts, const Settings& settings) {
  std::vector<std::string> to;
  if (!opts.metrics_listen.empty()) to.push_back("the metrics endpoint on " + opts.metrics_listen);
  if (!opts.events_out.empty()) to.push_back("the event log " + opts.events_out);
  if (settings.localAggregator) to.push_back(Sprintf("the aggregator at %v", opts.aggr_uri.Items()));
  if (settings.localLink) to.push_back("the metrics agent " + opts.metrics_agent_name);
  std::string text;
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (i > 0) text += i + 1 == to.size() ? " and " : ", ";
    text += to[i];
  }
  return text;
}

// The capture's totals a scrape shows: connection events counted by the task, the sniffers' packet
// counts read at most once a second, the decoder's loss counters.
struct LocalOutputs::Health {
  // Indexed directly by the connection state code. Slot 0 is never counted.
  std::array<std::atomic<std::uint64_t>, kConnectionEvents + 1> events{};  // by code, 1 to 9

  std::mutex mu;
  std::vector<std::pair<std::string, std::weak_ptr<tcp::TcpConnectionSniffer>>> sniffers;  // guarded by mu
  std::vector<exporter::CaptureHealth::Device> devices;                                    // guarded by mu
  std::int64_t tracked = 0;                                                                // guarded by mu
  std::chrono::steady_clock::time_point readAt{};                                          // guarded by mu

  // Refreshes the device counts only when the last read is at least a second old. A scrape 0.4 s
  // after a read reuses the cached devices and tracked count.
  exporter::CaptureHealth Read() {
    exporter::CaptureHealth h;
    {
      std::lock_guard lock(mu);
      const auto now = std::chrono::steady_clock::now();
      if (readAt == std::chrono::steady_clock::time_point{} || now - readAt >= kDeviceStatsMaxAge) {
        readAt = now;
        std::int64_t tracking = 0;
        for (std::size_t i = 0; i < sniffers.size(); ++i) {
          std::shared_ptr<tcp::TcpConnectionSniffer> s = sniffers[i].second.lock();
          // If a sniffer is gone or its stats fail, its slot keeps its previous counts and adds
          // nothing to the tracked total.
          if (!s) continue;
          Result<capture::Stat> st = s->GetPacketStats();
          if (!st.ok()) continue;
          // devices and sniffers are parallel, because AddDevice appends to both together.
          devices[i] = {sniffers[i].first, st.value.Received, st.value.Dropped, st.value.IfDropped};
          tracking += st.value.ConnTracked;
        }
        tracked = tracking;
      }
      h.devices = devices;
    }
    const es::DecodeCountsSnapshot d = es::ProgramDecodeCounters()->Snapshot();
    // "uncaptured" is total losses minus gap losses. For example, 10 lost with 3 to gaps gives 7.
    h.lost = {{"gap", d.exchangesLostToGaps},
              {"uncaptured", d.exchangesLost - d.exchangesLostToGaps},
              {"unparseable", d.unparseableMessages},
              {"dropped", d.eventsDropped}};
    std::int64_t opened = 0;
    std::int64_t closed = 0;
    for (std::size_t code = 1; code <= kConnectionEvents; ++code) {
      const std::uint64_t n = events[code].load(std::memory_order_relaxed);
      h.connectionEvents.emplace_back(
          std::string(tcp::ConnectionStateName(static_cast<tcp::ConnectionState>(code))), n);
      // Codes 1-3 open a connection, 4-8 close one; 9 (encrypted) does neither.
      if (code <= 3) opened += static_cast<std::int64_t>(n);
      if (code >= 4 && code <= 8) closed += static_cast<std::int64_t>(n);
    }
    // Code 9 counts encrypted connections.
    h.tlsConnections = events[kConnectionEvents].load(std::memory_order_relaxed);
    {
      std::lock_guard lock(mu);
      // Without sniffers, the open count is opened minus closed, floored at 0, so 5 opened and 7
      // closed gives 0. With sniffers, it is the tracked total from the last device read.
      h.connectionsOpen = sniffers.empty() ? std::max<std::int64_t>(opened - closed, 0) : tracked;
    }
    return h;
  }
};

// Health is shared so the collector callback and the counting tasks keep it alive independently of
// this object.
LocalOutputs::LocalOutputs() : health_(std::make_shared<Health>()) {}

std::unique_ptr<LocalOutputs> LocalOutputs::Start(const Options& opts) {
  std::unique_ptr<LocalOutputs> out(new LocalOutputs());
  exporter::RequestMetricsOptions mo;
  // At least one series is allowed; a negative top-shapes value becomes 0.
  mo.maxSeries = static_cast<std::size_t>(std::max(opts.metrics_max_series, 1));
  mo.topShapes = static_cast<std::size_t>(std::max(opts.metrics_top_shapes, 0));
  out->requests_ = std::make_shared<exporter::RequestMetrics>(mo);
  if (!opts.events_out.empty()) {
    exporter::EventLogOptions eo;
    eo.path = opts.events_out;
    eo.maxSizeBytes = LogMaxSizeBytes(opts.events_max_size);
    eo.maxBackups = opts.events_max_backups;
    eo.includeBody = opts.events_include_body;
    auto opened = exporter::EventLog::Open(eo);
    if (!opened.ok()) FatalExitf(kStatusSetup, "can't open the event log: %s", opened.err);
    out->eventLog_ = std::move(opened.value);
    log::Printf("writing decoded exchanges to %s", opts.events_out);
  }
  if (!opts.metrics_listen.empty()) {
    auto collector = std::make_shared<exporter::AgentCollector>(
        out->requests_, [health = out->health_] { return health->Read(); }, std::string(kVersion));
    auto started = exporter::MetricsEndpoint::Start(opts.metrics_listen, collector);
    if (!started.ok()) FatalExitf(kStatusSetup, "%s", started.err);
    out->endpoint_ = std::move(started.value);
    log::Printf("serving Prometheus metrics on %s (port %d) at /metrics", opts.metrics_listen,
                out->endpoint_->Port());
  }
  return out;
}

LocalOutputs::~LocalOutputs() { Close(); }

void LocalOutputs::Consume(std::shared_ptr<query::QueryEventChan> events) {
  // The event log is captured as a raw pointer. Close waits for this task before closing the log.
  tasks_.push_back(Go("local-outputs", [events, requests = requests_, eventLog = eventLog_.get()] {
    while (std::optional<std::shared_ptr<query::QueryEvent>> e = events->Recv()) {
      if ((*e)->IsBlacklisted()) continue;
      requests->Observe(**e);
      // Observe must run before Offer, because Offer takes the event by move.
      if (eventLog != nullptr) eventLog->Offer(std::move(*e));
    }
  }));
}

void LocalOutputs::CountConnections(std::shared_ptr<Chan<tcp::ConnectionState>> codes) {
  tasks_.push_back(Go("local-connections", [codes, health = health_] {
    while (std::optional<tcp::ConnectionState> code = codes->Recv()) {
      const auto i = static_cast<std::size_t>(*code);
      // Codes outside 1 to 9 are ignored rather than indexing past the array.
      if (i >= 1 && i <= kConnectionEvents) health->events[i].fetch_add(1, std::memory_order_relaxed);
    }
  }));
}

std::shared_ptr<Chan<tcp::ConnectionState>> LocalOutputs::TeeConnections(
    std::shared_ptr<Chan<tcp::ConnectionState>> codes) {
  // The onward channel has the same capacity as the source and receives every code, counted or
  // not.
  auto onward = MakeChan<tcp::ConnectionState>(codes->Cap());
  tasks_.push_back(Go("local-connections", [codes, onward, health = health_] {
    while (std::optional<tcp::ConnectionState> code = codes->Recv()) {
      const auto i = static_cast<std::size_t>(*code);
      if (i >= 1 && i <= kConnectionEvents) health->events[i].fetch_add(1, std::memory_order_relaxed);
      onward->Send(*code);
    }
    // Closing onward when the source closes lets the downstream reader end in turn.
    onward->Close();
  }));
  return onward;
}

void LocalOutputs::AddDevice(const std::string& device,
                             const std::shared_ptr<tcp::TcpConnectionSniffer>& sniffer) {
  std::lock_guard lock(health_->mu);
  health_->sniffers.emplace_back(device, sniffer);
  health_->devices.push_back({device, 0, 0, 0});
  // Resetting readAt forces the next scrape to read the new device's counts at once.
  health_->readAt = {};
}

void LocalOutputs::Close() {
  // Each Wait returns only after its task's input channel has been closed and drained.
  for (const std::shared_ptr<Signal>& t : tasks_) t->Wait();
  tasks_.clear();
  if (eventLog_) eventLog_->Close();
  endpoint_.reset();
}

}  // namespace qv::agent
