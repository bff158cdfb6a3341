#pragma once
// LocalOutputs: the agent's outputs beside the service's, the Prometheus endpoint (`metrics-listen`)
// and the event log (`events-out`), with the task that feeds them the decoded exchanges and the
// connection events.
//
// Built by the run sequence in the main task before capture starts; its tasks read their own queues,
// never the capture thread's. The stop sequence closes the queues it reads, then calls Close.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/options.h"
#include "agent/settings.h"
#include "base/chan.h"
#include "base/signal.h"
#include "export/event_log.h"
#include "export/metrics_endpoint.h"
#include "export/request_metrics.h"
#include "query/fan_out.h"
#include "tcp/connection_sniffer.h"
#include "tcp/connection_state.h"

namespace qv::agent {

// What an agent without the service reports to, for its log lines: "the metrics endpoint on ADDR, the
// event log PATH and the aggregator at [URI...]".
std::string LocalDestinations(const Options& opts, const Settings& settings);

class LocalOutputs {
 public:
  // True when the options ask for a local output.
  static bool Wanted(const Options& opts) { return !opts.metrics_listen.empty() || !opts.events_out.empty(); }

  // Opens the event log and starts the endpoint as the options ask; a failure is a fatal set-up error.
  static std::unique_ptr<LocalOutputs> Start(const Options& opts);
  ~LocalOutputs();

  // Starts the task that hands each event of `events` to the outputs, until the queue is closed.
  void Consume(std::shared_ptr<query::QueryEventChan> events);
  // Starts the task that counts the connection events of `codes`, until the queue is closed.
  void CountConnections(std::shared_ptr<Chan<tcp::ConnectionState>> codes);
  // As CountConnections, handing each event on to the returned queue (a send that waits, as the
  // sniffers' own), which is closed when `codes` is: for when another task consumes the events too.
  std::shared_ptr<Chan<tcp::ConnectionState>> TeeConnections(
      std::shared_ptr<Chan<tcp::ConnectionState>> codes);
  // A live sniffer whose packet counts the endpoint shows under `device`.
  void AddDevice(const std::string& device, const std::shared_ptr<tcp::TcpConnectionSniffer>& sniffer);

  // Waits for the tasks (their queues closed), writes what the event log holds and stops the endpoint.
  void Close();

 private:
  struct Health;
  LocalOutputs();

  std::shared_ptr<exporter::RequestMetrics> requests_;
  std::shared_ptr<Health> health_;
  std::unique_ptr<exporter::EventLog> eventLog_;
  std::unique_ptr<exporter::MetricsEndpoint> endpoint_;
  std::vector<std::shared_ptr<Signal>> tasks_;
};

}  // namespace qv::agent
