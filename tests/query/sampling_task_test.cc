#include "query/sampling_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "base/signal.h"
#include "log_capture.h"
#include "sampling_test_support.h"

namespace qv::query {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

std::string stateOf(const api::checkin::Registry& registry, const std::string& name) {
  for (const api::AgentTaskStatus& t : registry.Status().Tasks) {
    if (t.Name == name) return t.Status;
  }
  return "";
}

TEST(SamplingContext, SamplesCarryTheHostAndTheTicksUnixSecond) {
  SamplingContext ctx;
  ctx.hostId = 77;
  const telemetry::Sample s = ctx.NewSample(TickTime(std::chrono::milliseconds(1609459200999)));
  EXPECT_EQ(s.Host, 77u);
  EXPECT_EQ(s.Timestamp.Unix(), 1609459200u);
  EXPECT_TRUE(s.Points.empty());
  ctx.agentMetricName = "qv_es_query";
  EXPECT_EQ(ctx.AgentPrefix(), "agents.qv_es_query");
}

TEST(SamplingContext, PutSendsUnlessDryRun) {
  SamplingContext ctx;
  ctx.stats = MakeChan<telemetry::Sample>(2);
  telemetry::Sample s;
  s.Set("b.x", 2, 'g');
  s.Set("a.x", 1.5, 'd');
  ctx.Put(s);
  ASSERT_EQ(ctx.stats->Len(), 1u);
  EXPECT_EQ(ctx.stats->TryRecv()->Points.size(), 2u);

  LogCapture logs;
  ctx.dryRun = true;
  ctx.Put(s);
  EXPECT_EQ(ctx.stats->Len(), 0u);
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find("dry run, sample not sent: [a.x=1.5 d b.x=2 g]"), std::string::npos)
      << logs.Lines()[0];
}

// The wrapper the run sequence starts each task in: a check-in entry and a subscription that live
// exactly as long as the task, whichever way it ends.
TEST(RunSubscribed, TheTaskRunsSubscribedAndLeavesTheTickerAndItsCheckInOnEveryWayOut) {
  FakeClock clock;
  api::checkin::Registry registry(clock);
  std::shared_ptr<telemetry::Ticker> ticker = telemetry::Ticker::New(1s, -1ns, clock);

  bool subscribedInside = false;
  std::string stateInside;
  RunSubscribed(*ticker, registry, "SampleSnifferEvents", [&](std::shared_ptr<TickChan> ticks) {
    subscribedInside = ticker->IsSubscribed("SampleSnifferEvents");
    stateInside = stateOf(registry, "SampleSnifferEvents");
    EXPECT_NE(ticks, nullptr);
  });
  EXPECT_TRUE(subscribedInside);
  EXPECT_EQ(stateInside, kStateStarted);
  EXPECT_FALSE(ticker->IsSubscribed("SampleSnifferEvents"));
  EXPECT_EQ(stateOf(registry, "SampleSnifferEvents"), kStateExitedOK);

  // A panic goes on to the guard after the same clean-up.
  EXPECT_THROW(RunSubscribed(*ticker, registry, "TrackSamplesDigests",
                             [](std::shared_ptr<TickChan>) { ThrowPanic("boom"); }),
               Panic);
  EXPECT_FALSE(ticker->IsSubscribed("TrackSamplesDigests"));
  EXPECT_EQ(stateOf(registry, "TrackSamplesDigests"), kStateExitedOK);
}

// The serving loop takes every element in order, from a trickle (after which it waits for a tick
// alone a moment) to bursts that fill the queue and hold up their producer, and serves the ticks
// between them; it ends once the closed input is drained.
TEST(ServeUntilClosed, EveryElementAndTickIsServedWhetherElementsTrickleOrBurst) {
  auto input = MakeChan<int>(64);
  auto ticks = MakeChan<TickTime>(1);
  for (int i = 0; i < 3; ++i) input->Send(i);  // a trickle first: the loop lingers after it
  std::vector<int> got;
  int served = 0;
  std::thread producer([&] {
    for (int i = 3; i < 2000; ++i) {
      input->Send(i);
      if (i % 500 == 0) ticks->Send(TickTime(std::chrono::seconds(i)));
    }
    input->Close();
  });
  const bool inputClosed = ServeUntilClosed(
      *input, *ticks, [&](int v) { got.push_back(v); }, [&](TickTime) { ++served; });
  producer.join();
  EXPECT_TRUE(inputClosed);
  ASSERT_EQ(got.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(got[i], i);
  EXPECT_EQ(served, 3);
}

}  // namespace
}  // namespace qv::query
