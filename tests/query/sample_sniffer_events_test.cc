/*
 * Tests SampleSnifferEvents, which reads ConnectionState codes from a channel, keeps a running
 * total per code and a tracked-connection count, and sends both on each tick. In these cases codes
 * 1 to 3 are opens, codes 4 to 8 are closes, and code 9 is counted on its own. Tracked is opens
 * minus closes, held at 0 rather than going below. lru_ has capacity 0, so send returns only after
 * the task has taken every code, and the tick that follows counts all of them. The task ends when
 * either the code channel or the tick channel closes.
 */
#include "query/sample_sniffer_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "sampling_test_support.h"
#include "tcp/connection_state.h"

namespace qv::query {
namespace {

using tcp::ConnectionState;
using testing::LogCapture;
using testing::Points;
using testing::SamplingHarness;

constexpr char kD = telemetry::kTypeTotal;
constexpr char kG = telemetry::kTypeGauge;

// The nine totals (codes 1 to 9) and the tracked count.
Points expected(const std::vector<double>& t, double tracked) {
  const std::string p = "agents.qv_es_query.connections";
  return {{p + ".open.syn.tput", {t[0], kD}},   {p + ".open.nosyn.tput", {t[1], kD}},
          {p + ".open.hint.tput", {t[2], kD}},  {p + ".close.fin.tput", {t[3], kD}},
          {p + ".close.rst.tput", {t[4], kD}},  {p + ".close.lru.tput", {t[5], kD}},
          {p + ".close.hint.tput", {t[6], kD}}, {p + ".close.decoder.tput", {t[7], kD}},
          {p + ".encrypted.tput", {t[8], kD}},  {p + ".tracked.count", {tracked, kG}}};
}

class SampleSnifferEventsTest : public ::testing::Test {
 protected:
  void start() {
    // The channel and the harness queues are copied into the lambda so that the task thread holds
    // its own references.
    h_.Start([lru = lru_, ticks = h_.ticks, ctx = h_.ctx] { SampleSnifferEvents(lru, ticks, ctx); });
  }
  void send(const std::vector<std::uint8_t>& codes) {
    // The codes are cast without checks so that the values 0 and 10, outside the known states, can
    // also be sent.
    for (std::uint8_t c : codes) lru_->Send(static_cast<ConnectionState>(c));
  }

  SamplingHarness h_;
  std::shared_ptr<Chan<ConnectionState>> lru_ = MakeChan<ConnectionState>(0);
};

TEST_F(SampleSnifferEventsTest, RunningTotalsPerCodeAndTrackedIsOpensMinusCloses) {
  struct Case {
    std::vector<std::uint8_t> codes;
    std::vector<double> totals;
    double tracked;
  };
  // The totals never reset between ticks. In the second case, tracked goes from 4 to 3 through one
  // open and two closes. In the sixth, tracked goes from 0 to 2 after the fifth case held it at 0,
  // even though more closes than opens have been seen overall.
  const std::vector<Case> cases = {
      // Opens of all three kinds; unknown codes 0 and 10 change nothing.
      {{1, 1, 2, 3, 0, 10}, {2, 1, 1, 0, 0, 0, 0, 0, 0}, 4},
      // Every close kind once; "encrypted" counts in neither side.
      {{1, 4, 5, 9, 9}, {3, 1, 1, 1, 1, 0, 0, 0, 2}, 3},
      {{6, 7, 8}, {3, 1, 1, 1, 1, 1, 1, 1, 2}, 0},
      {{}, {3, 1, 1, 1, 1, 1, 1, 1, 2}, 0},
      // Closes of connections opened before a restart: the count stays at 0 rather than wrapping.
      {{4, 4}, {3, 1, 1, 3, 1, 1, 1, 1, 2}, 0},
      {{2, 2, 2, 2}, {3, 5, 1, 3, 1, 1, 1, 1, 2}, 2},
  };
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    send(cases[i].codes);
    h_.clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(h_.TickAndRead(), expected(cases[i].totals, cases[i].tracked)) << "tick " << i;
  }
  lru_->Close();
  EXPECT_TRUE(h_.WaitDone());
}

TEST_F(SampleSnifferEventsTest, ADryRunCountsButSendsNothing) {
  LogCapture logs;
  // dryRun is set before start because the task receives a copy of ctx.
  h_.ctx.dryRun = true;
  start();
  send({1, 1, 4});
  h_.Tick();
  lru_->Close();
  ASSERT_TRUE(h_.WaitDone());
  EXPECT_EQ(h_.stats->Len(), 0u);
  bool logged = false;
  for (const std::string& line : logs.Lines()) {
    // A dry-run line lists each metric as name=value followed by its kind letter: codes 1, 1 and 4
    // give syn 2 and tracked 1.
    logged |= line.find("dry run, sample not sent: ") != std::string::npos &&
              line.find("agents.qv_es_query.connections.tracked.count=1 g") != std::string::npos &&
              line.find("agents.qv_es_query.connections.open.syn.tput=2 d") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(SampleSnifferEventsTest, EndsWhenEitherQueueCloses) {
  start();
  h_.ticks->Close();
  EXPECT_TRUE(h_.WaitDone());

  // Closed with a code still queued: the code is taken, and the task ends without a further sample.
  auto buffered = MakeChan<ConnectionState>(4);
  SamplingHarness h;
  buffered->Send(ConnectionState::ConnOpenSyn);
  buffered->Close();
  h.Start([buffered, ticks = h.ticks, ctx = h.ctx] { SampleSnifferEvents(buffered, ticks, ctx); });
  EXPECT_TRUE(h.WaitDone());
  EXPECT_EQ(h.stats->Len(), 0u);
}

}  // namespace
}  // namespace qv::query
