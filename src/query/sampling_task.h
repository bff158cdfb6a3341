#pragma once
// What the per-second sampling tasks share: where their samples go, the loop that serves one side
// queue and the ticks, and the wrapper that gives a task its check-in entry and its ticker
// subscription.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/checkin.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/select.h"
#include "telemetry/sample.h"
#include "telemetry/ticker.h"

namespace qv::query {

using telemetry::TickChan;
using telemetry::TickTime;

// The context of a sampling task: the stats queue its samples go to, the host they describe, whether
// this is a dry run, the agent's name in metric names ("qv_es_query") and the clock that gives the
// wall time where a task needs more than its ticks. Copied into each task; read-only.
struct SamplingContext {
  std::shared_ptr<telemetry::SampleQueue> stats;
  std::uint64_t hostId = 0;
  bool dryRun = false;
  std::string agentMetricName;
  Clock* clock = &Clock::Real();

  // "agents." followed by the agent's metric name: the prefix of the points about the agent.
  std::string AgentPrefix() const { return "agents." + agentMetricName; }

  // A fresh sample for the tick: the host and the tick's Unix second, no points.
  telemetry::Sample NewSample(TickTime tick) const;

  // Hands the sample to the stats queue, waiting for room. In a dry run the sample is not sent; its
  // points are logged at debug level instead.
  void Put(telemetry::Sample sample) const;
};

// While elements trickle in, how long the loop waits for a tick before it takes the next ones.
inline constexpr std::chrono::milliseconds kServeLinger{1};

// Runs a sampling task's loop: each element of `input` goes to `onItem` and each tick to `onTick`,
// until either queue is closed (`input` once drained). Returns true when `input` was the one found
// closed, false for `ticks`. A waiting tick is served before further elements, so a busy input never
// holds back a sample.
//
// Wake-ups: a loop asleep on `input` is woken by every element, and the producer pays that wake-up
// call (the capture thread, for the connection events). So after a pass that took fewer elements than
// half the queue holds, the loop waits up to kServeLinger for a tick alone and then takes what came
// meanwhile: at the rate it saw, the queue does not fill in the while, and a burst that begins then
// waits at most that long. After a pass that took none (an idle queue), or half a queue or more (a
// burst), it sleeps on both queues again. A queue without room (capacity 0 or 1) is never waited for.
template <class T, class OnItem, class OnTick>
bool ServeUntilClosed(Chan<T>& input, TickChan& ticks, OnItem&& onItem, OnTick&& onTick) {
  const std::size_t burst = input.Cap() / 2;
  std::size_t taken = 0;  // elements taken since the loop last waited
  bool inputClosed = false;
  bool ticksClosed = false;
  auto serveTick = [&](std::optional<TickTime> tick) {
    if (tick) {
      onTick(*tick);
    } else {
      ticksClosed = true;
    }
  };
  for (;;) {
    // Without waiting first: a Select per element would cost more than the counting it serves.
    if (std::optional<TickTime> tick = ticks.TryRecv()) {
      onTick(*tick);
      continue;
    }
    if (ticks.Closed()) return false;
    if (std::optional<T> item = input.TryRecv()) {
      onItem(std::move(*item));
      ++taken;
      continue;
    }
    const bool linger = taken > 0 && taken < burst;
    taken = 0;
    if (linger) {
      Select().Recv(ticks, serveTick).Timeout(kServeLinger).Run();
    } else {
      Select()
          .Recv(input,
                [&](std::optional<T> item) {
                  if (item) {
                    onItem(std::move(*item));
                    ++taken;
                  } else {
                    inputClosed = true;
                  }
                })
          .Recv(ticks, serveTick)
          .Run();
    }
    if (inputClosed || ticksClosed) return inputClosed;
  }
}

// The wrapper the run sequence starts each sampling task in (under the restarting guard, so a restart
// runs it again): stores the check-in state "Started" for `name`, subscribes `name` to `ticker`, runs
// `task` with the subscription's tick queue, and on every way out (a panic included, which goes on to
// the guard) stores "Exited" and then unsubscribes.
void RunSubscribed(telemetry::Ticker& ticker, api::checkin::Registry& checkins, const std::string& name,
                   const std::function<void(std::shared_ptr<TickChan> ticks)>& task);

}  // namespace qv::query
