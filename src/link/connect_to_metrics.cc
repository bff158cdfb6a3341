/*
 * Links this agent to the metrics agent. It builds the socket path, then runs the link in the
 * active role with one reader function and, when a samples queue is given, one writer function.
 * ConnectToMetrics blocks until the link has stopped. It stores the link's exit request in the
 * holder so that the shutdown sequence can stop it, and forwardSamples raises the holder's
 * forwarding flag while it runs. Check-ins go to the registry in the env when there is one, and
 * otherwise to a handle that reports nowhere.
 */
#include "link/connect_to_metrics.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/checkin_state.h"
#include "base/select.h"
#include "link/gob_decoder.h"
#include "link/gob_encoder.h"
#include "link/link_records.h"
#include "log/log.h"

namespace qv::link {

namespace {

// A check-in handle that reports nowhere, for a link built without the registry.
class NoCheckin final : public State {
 public:
  explicit NoCheckin(std::string name) : name_(std::move(name)) {}
  void CondOk(bool) override {}
  void Error(const std::string&) override {}
  void Exit(bool) override {}
  std::string Get() const override { return {}; }
  std::string Name() const override { return name_; }
  void Ok() override {}
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}

 private:
  std::string name_;
};

// With this, the functions can call check-in methods without testing for a registry.
std::shared_ptr<State> startCheckin(const LinkEnv& env, const std::string& name) {
  if (env.startCheckin) return env.startCheckin(name);
  return std::make_shared<NoCheckin>(name);
}

// Reads MetricAgentData records until the connection fails; it never returns for another reason.
CommFuncExitcode collectServerVars(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Signal>& restart,
                                   const std::shared_ptr<ConninfoQueue>& conninfo, const LinkEnv& env) {
  const std::shared_ptr<State> state = startCheckin(env, "collectServerVars");
  // The function shows a warning until its first record is decoded, and each later record sets it
  // back to Ok.
  state->Warn("");
  StateExit exit(*state);
  // Each call gets a new connection, so the decoder's type definitions start empty for each
  // stream.
  gob::Decoder dec(*conn);
  for (;;) {
    MetricAgentData data;
    if (Error err = DecodeMetricAgentData(dec, data)) {
      // A connection the link closed itself (a stop, or another function's failure) is no news.
      if (restart->Closed()) return CommFuncExitcode::CommRestart;
      state->Error(err.Message());
      log::Warnln("error reading server vars:", err);
      return CommFuncExitcode::CommRestart;
    }
    // Records of Type 0 are dropped. The send blocks, so a full conninfo queue stalls reading from
    // the socket.
    if (data.Type != 0 && conninfo) conninfo->Send(data);
    state->Ok();
  }
}

CommFuncExitcode forwardSamples(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Signal>& restart,
                                const std::shared_ptr<SampleQueue>& samples, ExitRequestHolder& holder,
                                const LinkEnv& env) {
  const std::shared_ptr<State> state = startCheckin(env, "forwardSamples");
  state->Warn("");
  StateExit exit(*state);
  // The guard below clears the flag on every return path, so Forwarding() is true only while this
  // function runs.
  holder.SetForwarding(true);
  struct NotForwarding {
    ExitRequestHolder& holder;
    ~NotForwarding() { holder.SetForwarding(false); }
  } notForwarding{holder};
  // A fresh encoder per connection: the new stream announces its types again.
  gob::Encoder enc(*conn, PlanRegistry());
  for (;;) {
    bool restarting = false;
    bool closed = false;
    std::shared_ptr<const api::QuerySample> sample;
    // The call waits for whichever comes first, a restart or a queue event. A closed samples queue
    // returns CommExit, which stops the whole link rather than reconnecting.
    Select()
        .OnSignal(restart, [&] { restarting = true; })
        .Recv(samples,
              [&](std::optional<std::shared_ptr<const api::QuerySample>> got) {
                if (got) {
                  sample = std::move(*got);
                } else {
                  closed = true;
                }
              })
        .Run();
    if (restarting) return CommFuncExitcode::CommRestart;
    if (closed) return CommFuncExitcode::CommExit;
    // A received null pointer is skipped.
    if (!sample) continue;
    if (Error err = EncodeQuerySample(enc, *sample)) {
      state->Error(err.Message());
      log::Warnln("error encoding sample:", err);
      return CommFuncExitcode::CommRestart;
    }
    state->Ok();
  }
}

}  // namespace

Result<std::string> MetricsSocketPath(const std::string& runDir, const std::string& metricsAgentName,
                                      std::uint64_t hostId) {
  // The two-byte literal puts a NUL into the search set; std::string("/\0") alone would hold only
  // "/".
  if (metricsAgentName.empty() || metricsAgentName == "." || metricsAgentName == ".." ||
      metricsAgentName.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return {{},
            Error::New("invalid metrics agent name \"" + metricsAgentName +
                       "\": it must be a name without \"/\", not \".\" or \"..\"")};
  }
  std::string path = runDir;
  // Example: runDir "/run/qv", name "m", hostId 7 give "/run/qv/m_7/ipc". A runDir of "/run/qv/"
  // gets no second slash.
  if (!path.empty() && path.back() != '/') path += '/';
  path += metricsAgentName + "_" + std::to_string(hostId) + "/ipc";
  return {path, {}};
}

void ConnectToMetrics(std::shared_ptr<SampleQueue> samples, std::shared_ptr<Chan<int>> done,
                      const std::string& runDir, std::uint64_t hostId,
                      std::shared_ptr<ConninfoQueue> conninfo, ExitRequestHolder& holder,
                      const std::string& metricsAgentName, const LinkEnv& env) {
  const Result<std::string> path = MetricsSocketPath(runDir, metricsAgentName, hostId);
  if (!path.ok()) {
    log::Warnln("not connecting to the metrics agent:", path.err);
    // The waiter on `done` still gets its value and does not hang.
    done->Send(1);
    return;
  }
  std::vector<CommFunc> funcs;
  funcs.emplace_back(
      [conninfo, env](const std::shared_ptr<Conn>& conn, const std::shared_ptr<Signal>& restart) {
        return collectServerVars(conn, restart, conninfo, env);
      });
  if (samples) {
    funcs.emplace_back(
        [samples, env, &holder](const std::shared_ptr<Conn>& conn, const std::shared_ptr<Signal>& restart) {
          return forwardSamples(conn, restart, samples, holder, env);
        });
  }
  const LinkExit exits = ConnectAgents(path.value, "connectToMetrics", true, nullptr, std::move(funcs), env);
  // If Close came first, Store closes the request at once and the link stops.
  holder.Store(exits.request);
  // The value goes to `done` only after the routine and every function have returned.
  exits.done->Wait();
  done->Send(1);
}

}  // namespace qv::link
