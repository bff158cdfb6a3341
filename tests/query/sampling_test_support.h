#pragma once
// Drives a sampling task from a test: hand-off tick and input queues (a send returns once the task has
// taken the value, so everything sent earlier has been handled), the real stats queue, a fake clock,
// and the samples read back as plain point tables.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/clock.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"
#include "query/sampling_task.h"
#include "telemetry/sample.h"

namespace qv::query::testing {

// A point as the tests compare it: value and type letter.
struct Point {
  double value = 0;
  char type = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
using Points = std::map<std::string, Point>;

inline void PrintTo(const Point& p, std::ostream* os) { *os << p.value << " '" << p.type << "'"; }

inline Points PointsOf(const telemetry::Sample& s) {
  Points out;
  for (const auto& [name, p] : s.Points) {
    EXPECT_EQ(name, p.Name);
    out[name] = Point{p.Value, p.Type};
  }
  return out;
}

// The start of the fake clock: 2021-01-01 00:00:00 UTC, a whole multiple of 90 s.
inline constexpr std::int64_t kStart = 1609459200;

class SamplingHarness {
 public:
  static constexpr std::uint64_t kHost = 4242;

  SamplingHarness() {
    ctx.stats = stats;
    ctx.hostId = kHost;
    ctx.agentMetricName = "qv_es_query";
    ctx.clock = &clock;
  }
  ~SamplingHarness() {
    if (done_ && !done_->Closed()) {
      if (!ticks->Closed()) ticks->Close();
      done_->Wait();
    }
  }

  // Starts the task on its own thread; Done() is closed when it returns.
  void Start(std::function<void()> task) { done_ = Go("sampling-task", std::move(task)); }
  const std::shared_ptr<Signal>& Done() const { return done_; }
  // Waits (bounded) until the task has returned.
  bool WaitDone() const { return done_->WaitFor(std::chrono::seconds(30)); }

  // Hands the task a tick carrying the fake clock's current time.
  void Tick() { ticks->Send(clock.Now()); }

  // The next sample on the stats queue; nothing after 30 s (the task failed to send).
  std::optional<telemetry::Sample> NextSample() {
    std::optional<telemetry::Sample> got;
    Select()
        .Recv(*stats, [&](std::optional<telemetry::Sample> s) { got = std::move(s); })
        .Timeout(std::chrono::seconds(30))
        .Run();
    return got;
  }
  // Ticks and returns the points of the sample it produced, checking its host and time stamp.
  Points TickAndRead() {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
    Tick();
    std::optional<telemetry::Sample> s = NextSample();
    if (!s) {
      ADD_FAILURE() << "no sample after the tick";
      return {};
    }
    EXPECT_EQ(s->Host, kHost);
    EXPECT_EQ(s->Timestamp.Unix(), static_cast<std::uint32_t>(now));
    return PointsOf(*s);
  }

  FakeClock clock{Clock::WallTime(std::chrono::seconds(kStart))};
  std::shared_ptr<telemetry::SampleQueue> stats =
      MakeChan<telemetry::Sample>(telemetry::kSampleQueueCapacity);
  std::shared_ptr<TickChan> ticks = MakeChan<TickTime>(0);
  SamplingContext ctx;

 private:
  std::shared_ptr<Signal> done_;
};

}  // namespace qv::query::testing
