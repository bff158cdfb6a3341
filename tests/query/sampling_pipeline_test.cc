// The fan-out and the sampling tasks wired as the run sequence wires them: one ticker, every task under
// the restarting guard inside its check-in and subscription wrapper, stand-ins for the two consumers
// of the fan-out, and the shutdown order that lets the ticker finish.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "api/checkin.h"
#include "query/fan_out.h"
#include "query/login_event.h"
#include "query/sample_digest_state.h"
#include "query/sample_login_failure_events.h"
#include "query/sample_packet_stats.h"
#include "query/sample_sniffer_events.h"
#include "query/track_samples_digests.h"
#include "runtime/robustly.h"
#include "sampling_test_support.h"
#include "tcp/connection_state.h"
#include "test_event.h"

namespace qv::query {
namespace {

using namespace std::chrono_literals;
using tcp::ConnectionState;

TEST(SamplingPipeline, EventsAndSideQueuesBecomeSamplesAndTheShutdownOrderLetsTheTickerFinish) {
  FakeClock clock;
  api::checkin::Registry registry(clock);
  std::shared_ptr<telemetry::Ticker> oneSec = telemetry::Ticker::New(1s, -1ns, clock);
  SamplingContext ctx;
  ctx.stats = MakeChan<telemetry::Sample>(telemetry::kSampleQueueCapacity);
  ctx.hostId = 7;
  ctx.agentMetricName = "qv_es_query";
  ctx.clock = &clock;

  auto queryEvents = MakeChan<std::shared_ptr<QueryEvent>>(1024);
  std::vector<std::shared_ptr<QueryEventChan>> fan = FanOut(queryEvents, queryEvents->Cap(), 1, 1);
  auto droppedSamples = MakeSampleDigestStateQueue(500);
  auto lruChannel = MakeChan<ConnectionState>(64);
  auto loginEvents = MakeChan<LoginEvent>(kLoginEventsCapacity);
  SetLoginEvents(loginEvents);
  auto loginEventsDone = MakeSignal();
  std::atomic<bool> snifferRunning{true};

  // Stand-ins for the per-digest metrics task (output 0) and the sampling task (output 1), which
  // reports one new digest per event and signals its end as the real one does.
  std::atomic<int> metricsSeen{0};
  std::shared_ptr<Signal> metricsDone = Go("metrics", [&, in = fan[0]] {
    while (in->Recv()) ++metricsSeen;
  });
  auto quitSampleStats = MakeChan<int>(0);
  std::shared_ptr<Signal> samplingDone = Go("sampling", [in = fan[1], droppedSamples, quitSampleStats] {
    while (in->Recv()) droppedSamples->Send(SampleDigestState::kDigestSent);
    quitSampleStats->Send(1);
  });

  const runtime::RunOptions robust;
  std::vector<std::shared_ptr<Signal>> tasks;
  auto robustly = [&](const std::string& name, std::function<void(std::shared_ptr<TickChan>)> task) {
    tasks.push_back(runtime::GoRobust(
        name, [&, name, task] { RunSubscribed(*oneSec, registry, name, task); }, robust));
  };
  robustly(kTrackSamplesDigestsName, [&](std::shared_ptr<TickChan> ticks) {
    TrackSamplesDigests(nullptr, droppedSamples, ticks, ctx);
  });
  robustly(kSampleSnifferEventsName,
           [&](std::shared_ptr<TickChan> ticks) { SampleSnifferEvents(lruChannel, ticks, ctx); });
  robustly(kSampleLoginFailureEventsName,
           [&](std::shared_ptr<TickChan> ticks) { SampleLoginFailureEvents(ticks, ctx, loginEventsDone); });
  const std::string packetStatsName = PacketStatsTaskName("lo");
  PacketStatsSources sources{[&]() -> Result<capture::Stat> {
                               if (!snifferRunning) return {{}, EndOfInput()};
                               capture::Stat s;
                               s.Received = 100;
                               return {s, {}};
                             },
                             [] { return ByteTotals{}; }, nullptr};
  robustly(packetStatsName,
           [&](std::shared_ptr<TickChan> ticks) { SamplePacketStats("lo", sources, ticks, ctx, true, 1); });

  // The capture: query events, connection events, login outcomes.
  for (int i = 0; i < 10; ++i) queryEvents->Send(std::make_shared<testing::TestEvent>());
  for (ConnectionState s : {ConnectionState::ConnOpenSyn, ConnectionState::ConnOpenSyn,
                            ConnectionState::ConnOpenSyn, ConnectionState::ConnCloseFin}) {
    lruChannel->Send(s);
  }
  LoginEvents()->Send(LoginEvent::kBlocked);
  LoginEvents()->Send(LoginEvent::kBlocked);

  // Tick until every task has reported what it was given (a task that has not taken its first tick
  // yet simply misses one).
  // The latest value of each point, and the sum of each point over all samples (for the counts of
  // one interval).
  std::map<std::string, double> latest;
  std::map<std::string, double> sum;
  auto note = [&](const telemetry::Sample& s) {
    for (const auto& [name, p] : s.Points) {
      latest[name] = p.Value;
      sum[name] += p.Value;
    }
  };
  auto reported = [&] {
    return latest["agents.qv_es_query.digests_sent.tput"] == 10 &&
           latest["agents.qv_es_query.connections.tracked.count"] == 2 &&
           sum["host.auth.blocked.tput"] == 2 && latest["agents.all.libpcap.lo.packets_received.tput"] == 100;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!reported() && std::chrono::steady_clock::now() < deadline) {
    clock.Advance(1s);
    Select()
        .Recv(*ctx.stats,
              [&](std::optional<telemetry::Sample> s) {
                if (s) note(*s);
              })
        .Timeout(200ms)
        .Run();
    while (std::optional<telemetry::Sample> s = ctx.stats->TryRecv()) note(*s);
  }
  EXPECT_TRUE(reported()) << "the tasks did not report within 60 s";

  // The shutdown, in the run sequence's order (the sniffers have ended first).
  snifferRunning = false;
  queryEvents->Close();
  lruChannel->Close();
  EXPECT_EQ(quitSampleStats->Recv(), 1);
  droppedSamples->Close();
  loginEvents->Close();
  ASSERT_TRUE(loginEventsDone->WaitFor(30s));
  EXPECT_EQ(LoginEvents(), nullptr);
  oneSec->Stop();
  ASSERT_TRUE(oneSec->FinishCh()->WaitFor(30s)) << "a sampling task did not unsubscribe";
  ctx.stats->Close();
  ASSERT_TRUE(metricsDone->WaitFor(30s));
  ASSERT_TRUE(samplingDone->WaitFor(30s));
  EXPECT_EQ(metricsSeen.load(), 10);
  for (const auto& done : tasks) ASSERT_TRUE(done->WaitFor(30s));

  for (const std::string& name :
       {std::string(kTrackSamplesDigestsName), std::string(kSampleSnifferEventsName),
        std::string(kSampleLoginFailureEventsName), packetStatsName}) {
    bool found = false;
    for (const api::AgentTaskStatus& t : registry.Status().Tasks) {
      if (t.Name == name) {
        found = true;
        EXPECT_EQ(t.Status, kStateExitedOK) << name;
      }
    }
    EXPECT_TRUE(found) << name;
  }
}

}  // namespace
}  // namespace qv::query
