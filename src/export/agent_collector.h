#pragma once
// AgentCollector: everything a scrape of the agent's /metrics shows, gathered at scrape time: the
// request totals, the capture's health, the agent's version and the process metrics.

#include <prometheus/collectable.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "export/request_metrics.h"

namespace qv::exporter {

// The capture's running totals, as the agent reads them from its sniffers and decoder counters.
struct CaptureHealth {
  struct Device {
    std::string name;
    std::uint64_t received = 0;
    std::uint64_t dropped = 0;
    std::uint64_t ifdropped = 0;
  };
  std::vector<Device> devices;
  // Exchanges lost, by reason ("gap", "uncaptured", "unparseable", "dropped").
  std::vector<std::pair<std::string, std::uint64_t>> lost;
  // Connection events by name, and how many connections are tracked now.
  std::vector<std::pair<std::string, std::uint64_t>> connectionEvents;
  std::int64_t connectionsOpen = 0;
  std::uint64_t tlsConnections = 0;
};

// Reads the capture's totals; called on the scraper's thread, so it must only read.
using CaptureHealthSource = std::function<CaptureHealth()>;

class AgentCollector final : public prometheus::Collectable {
 public:
  AgentCollector(std::shared_ptr<const RequestMetrics> requests, CaptureHealthSource health,
                 std::string version);

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const std::shared_ptr<const RequestMetrics> requests_;
  const CaptureHealthSource health_;
  const std::string version_;
};

}  // namespace qv::exporter
