/*
 * Checks the SYN-response sampler. On each tick it reports, as gauges, how many durations arrived
 * since the previous tick and their sum in microseconds. It returns once either its duration queue
 * or its tick queue is closed.
 */
#include "query/sample_syn_response_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "sampling_test_support.h"

namespace qv::query {
namespace {

using namespace std::chrono_literals;
using testing::Points;
using testing::SamplingHarness;

constexpr char kG = telemetry::kTypeGauge;

TEST(SampleSynResponseEvents, CountAndMicrosecondsPerIntervalWithNonPositiveDurationsAsOneMicrosecond) {
  struct Case {
    std::vector<std::chrono::nanoseconds> durations;
    double count;
    double timeUs;
  };
  // Each case is one second. 0 ns and -5 ns count as 1 µs each, so the second case sums 1 + 1 +
  // 0.25 = 2.25. The empty case shows that both points start again from 0 every interval.
  const std::vector<Case> cases = {
      {{1500ns, 2ms}, 2, 2001.5},
      {{0ns, -5ns, 250ns}, 3, 2.25},
      {{}, 0, 0},
      {{1s}, 1, 1e6},
  };
  SamplingHarness h;
  auto queue = MakeChan<std::chrono::nanoseconds>(0);
  h.Start([queue, ticks = h.ticks, ctx = h.ctx] { SampleSynResponseEvents(queue, ticks, ctx); });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (std::chrono::nanoseconds d : cases[i].durations) queue->Send(d);
    h.clock.Advance(1s);
    EXPECT_EQ(h.TickAndRead(), (Points{{"host.connections.tput", {cases[i].count, kG}},
                                       {"host.connections.time_us", {cases[i].timeUs, kG}}}))
        << "tick " << i;
  }
  queue->Close();
  EXPECT_TRUE(h.WaitDone());
}

TEST(SampleSynResponseEvents, ADryRunSendsNothingAndATickCloseEndsTheTask) {
  SamplingHarness h;
  h.ctx.dryRun = true;
  auto queue = MakeChan<std::chrono::nanoseconds>(0);
  h.Start([queue, ticks = h.ticks, ctx = h.ctx] { SampleSynResponseEvents(queue, ticks, ctx); });
  queue->Send(10us);
  h.Tick();
  h.ticks->Close();
  ASSERT_TRUE(h.WaitDone());
  EXPECT_EQ(h.stats->Len(), 0u);
}

}  // namespace
}  // namespace qv::query
