#pragma once
// The agent's side of the link to the sibling metrics agent: query samples go out, connection
// information (MetricAgentData records) comes back. This agent takes the active role and dials
// <run-dir>/<metrics-agent-name>_<host-id>/ipc.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/query_sample.h"
#include "base/chan.h"
#include "base/error.h"
#include "link/connect_agents.h"
#include "link/metric_agent_data.h"

namespace qv::link {

// The samples queue: references to query samples, from the sampling task to the link.
using SampleQueue = Chan<std::shared_ptr<const api::QuerySample>>;
using ConninfoQueue = Chan<MetricAgentData>;

// Where the link stores its exit request for the shutdown sequence: written by the link's task, closed
// by the run sequence. Closing before the link has stored its request is fine: the request is then
// closed as it is stored. The request is closed once at most. Any task.
class ExitRequestHolder {
 public:
  void Store(std::shared_ptr<Chan<bool>> request) {
    std::lock_guard lock(mu_);
    request_ = std::move(request);
    if (closed_) request_->Close();
  }
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (request_) request_->Close();
  }
  // The stored request; nullptr before the link has stored one.
  std::shared_ptr<Chan<bool>> Load() const {
    std::lock_guard lock(mu_);
    return request_;
  }
  // Whether samples are being forwarded over a connection now. A forwarding link that finds the
  // samples queue closed sends what it still holds and ends by itself, so the shutdown gives it a
  // bounded while to do that before it closes the request.
  void SetForwarding(bool on) { forwarding_.store(on); }
  bool Forwarding() const { return forwarding_.load(); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Chan<bool>> request_;  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
  std::atomic<bool> forwarding_{false};
};

// The socket path: `runDir`, then the directory <metricsAgentName>_<hostId>, then "ipc". The agent
// name must be one plain path component (no "/", not "." or ".."), so that a configured name cannot
// point the link at a socket outside the run directory.
Result<std::string> MetricsSocketPath(const std::string& runDir, const std::string& metricsAgentName,
                                      std::uint64_t hostId);

// Runs the link to the metrics agent on the calling task until it has stopped, then sends one value
// on `done`. The functions over each connection are collectServerVars (reads MetricAgentData records,
// passing those with a Type other than 0 to `conninfo` when given, with a blocking send) and, only
// when `samples` is given, forwardSamples (writes each sample; a closed `samples` queue stops the
// link). The link's check-in component is "connectToMetrics"; the functions report as
// "collectServerVars" and "forwardSamples". The exit request is stored in `holder` as soon as the
// link runs. With an unusable agent name nothing is started: a warning is logged and `done` gets its
// value at once.
void ConnectToMetrics(std::shared_ptr<SampleQueue> samples, std::shared_ptr<Chan<int>> done,
                      const std::string& runDir, std::uint64_t hostId,
                      std::shared_ptr<ConninfoQueue> conninfo, ExitRequestHolder& holder,
                      const std::string& metricsAgentName, const LinkEnv& env = {});

}  // namespace qv::link
