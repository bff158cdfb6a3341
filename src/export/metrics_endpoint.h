#pragma once
// MetricsEndpoint: the agent's HTTP endpoint for Prometheus (option `metrics-listen`).
//
// GET /metrics answers with what the collector gathers at that moment, in the text format or, when the
// scraper's Accept header asks for it, in OpenMetrics; GET / answers with a short page linking to it;
// every other path is 404 and every other method 405. A scrape runs on one of the server's own
// threads and reads a snapshot: it never touches the capture thread. The server keeps few threads, a
// short queue of waiting connections, small request heads and a timeout, so a slow or hostile client
// holds little.

#include <prometheus/collectable.h>

#include <memory>
#include <string>

#include "base/error.h"

struct mg_context;
struct mg_connection;

namespace qv::exporter {

class MetricsEndpoint {
 public:
  // Serves `collector` on `address` ("host:port"; IPv6 hosts in square brackets, port 0 for any).
  // Fails when the address cannot be bound, naming it.
  static Result<std::unique_ptr<MetricsEndpoint>> Start(
      const std::string& address, std::shared_ptr<const prometheus::Collectable> collector);
  // Stops the server; scrapes under way finish first.
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The port it listens on.
  int Port() const { return port_; }

 private:
  explicit MetricsEndpoint(std::shared_ptr<const prometheus::Collectable> collector);
  static int serve(mg_connection* conn);

  const std::shared_ptr<const prometheus::Collectable> collector_;
  mg_context* ctx_ = nullptr;
  int port_ = 0;
};

}  // namespace qv::exporter
