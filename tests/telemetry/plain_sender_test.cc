/*
 * Tests PlainSender, which writes each point of a Sample as a text line "<host> <name> <value>
 * <type>". Host 0 is left out, values print as their shortest exact decimal without exponent, and
 * durations print divided by 1000 with "us". A datagram closes as soon as it passes
 * PlainSender::kFlushAbove bytes, never splitting a line. ParsePlain reads the lines back. The
 * last tests run aggregator::SendToAggregator as a task over a sample queue on a fake clock.
 */
#include "telemetry/plain_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/panic.h"
#include "base/task.h"
#include "telemetry_peers.h"

namespace qv::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::LogWatch;
using testing::ParsePlain;
using testing::TempDir;
using testing::UdpReceiver;

std::unique_ptr<Client> mustClient(std::string_view address) {
  auto made = NewClient("auto", address);
  EXPECT_TRUE(made.ok()) << made.err.Message();
  return std::move(made.value);
}

Sample onePoint(std::uint64_t host, const std::string& name, double value, char type) {
  Sample s{host, host::Ts(1609459200), {}};
  s.Set(name, value, type);
  return s;
}

TEST(PlainSenderTest, LinesCarryTheShortestExactDecimalAndMicrosecondsForDurations) {
  struct Case {
    std::uint64_t host;
    double value;
    char type;
    std::string want;
  } cases[] = {
      {42, 1234, 'd', "42 m 1234 d\n"},
      {0, 1234, 'd', "m 1234 d\n"},  // host 0 is left out
      {18446744073709551615ULL, 1, 'c', "18446744073709551615 m 1 c\n"},
      {7, 1500, 't', "7 m 1.5us t\n"},
      {7, 1, 't', "7 m 0.001us t\n"},
      {7, 0, 't', "7 m 0us t\n"},
      {7, 0.1, 'g', "7 m 0.1 g\n"},
      {7, 1.0 / 3, 'g', "7 m 0.3333333333333333 g\n"},
      {7, -2.5, 'g', "7 m -2.5 g\n"},
      {7, 1e21, 'g', "7 m 1000000000000000000000 g\n"},
      {7, 1e23, 'g', "7 m 100000000000000000000000 g\n"},  // not exact in binary: the shortest digits count
      {7, 100, 'c', "7 m 100 c\n"},
      {7, 123.456, 'g', "7 m 123.456 g\n"},
      {7, -0.0, 'g', "7 m -0 g\n"},
      {7, 1.2345678901234568e20, 'd', "7 m 123456789012345680000 d\n"},
      {7, 1e-7, 'g', "7 m 0.0000001 g\n"},
      {7, 5e-324, 'g', "7 m 0." + std::string(323, '0') + "5 g\n"},
      {7, std::numeric_limits<double>::quiet_NaN(), 'g', "7 m NaN g\n"},
      {7, -std::numeric_limits<double>::infinity(), 'g', "7 m -Inf g\n"},
  };
  for (const auto& c : cases) {
    // A new dummy client per case clears the record, so each case sees only its own line.
    auto client = mustClient("STA_test_dummy");
    AgentPoint none("");
    SenderStats stats;
    PlainSender sender(*client, none, stats);
    sender.Send(onePoint(c.host, "m", c.value, c.type));
    EXPECT_EQ(DummyRecord(), c.want);
    // What a reader does with the text gives the value back exactly.
    auto lines = ParsePlain(DummyRecord());
    ASSERT_EQ(lines.size(), 1u);
    // A duration's text is its value divided by 1000 (1500 prints as 1.5us), and NaN never equals
    // itself, so only finite non-durations are compared after strtod.
    if (std::isfinite(c.value) && c.type != 't') {
      EXPECT_EQ(std::strtod(lines[0].value.c_str(), nullptr), c.value);
    }
  }
}

TEST(PlainSenderTest, AgentPointCountsThePointsOfANonEmptySample) {
  auto client = mustClient("STA_test_dummy");
  AgentPoint agent("qv-es-query");
  SenderStats stats;
  PlainSender sender(*client, agent, stats);

  Sample empty{42, host::Ts(1609459200), {}};
  sender.Send(empty);
  // An empty sample writes nothing, not even its agent point.
  EXPECT_EQ(DummyRecord(), "");
  EXPECT_EQ(stats.writes, 0);

  Sample s{42, host::Ts(1609459200), {}};
  s.Set("a", 1, kTypeGauge);
  s.Set("b", 2, kTypeTotal);
  s.Set("c", 3, kTypeCount);
  sender.Send(s);
  std::map<std::string, std::string> got;
  for (const auto& l : ParsePlain(DummyRecord())) {
    EXPECT_EQ(l.host, 42u);
    got[l.name] = l.value + " " + l.type;
  }
  EXPECT_EQ(got,
            (std::map<std::string, std::string>{
                {"a", "1 g"}, {"b", "2 d"}, {"c", "3 c"}, {"agents.qv_es_query.metrics_sent.count", "3 c"}}));
  EXPECT_EQ(stats.metrics, 4);
  // All four lines go out in one write.
  EXPECT_EQ(stats.writes, 1);
}

TEST(PlainSenderTest, DatagramsCloseOnceTheyPass507BytesWithoutSplittingALine) {
  UdpReceiver rx;
  auto client = mustClient(rx.Address());
  AgentPoint none("");
  SenderStats stats;
  PlainSender sender(*client, none, stats);

  // Lines of 50 bytes ("<46-byte name> 1 g"): nine lines and their line feeds take 459 bytes, the
  // tenth makes 509 and closes the datagram without a line feed.
  auto sample = [](int points) {
    Sample s{0, host::Ts(1609459200), {}};
    // Names are zero-padded to 46 bytes and host 0 is left out, so each line is exactly 50 bytes.
    for (int i = 0; i < points; ++i) s.Set(Sprintf("%046d", i), 1, kTypeGauge);
    return s;
  };
  struct Case {
    int points;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {1, {51}},
      {9, {459}},   // 9 lines, each with its line feed
      {10, {509}},  // the tenth line passes 507: sent as it stands, nothing left
      {25, {509, 509, 255}},
  };
  // 25 points make two datagrams of 10 lines, then 5 lines of 51 bytes = 255, sent with its last
  // line feed when the sample ends.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.points);
    sender.Send(sample(c.points));
    std::vector<std::string> datagrams = rx.Drain();
    std::vector<std::size_t> sizes;
    std::map<std::string, int> names;
    for (const auto& d : datagrams) {
      sizes.push_back(d.size());
      for (const auto& l : ParsePlain(d)) ++names[l.name];
    }
    EXPECT_EQ(sizes, c.sizes);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      const bool full = datagrams[i].size() > PlainSender::kFlushAbove;
      // Only a datagram that passed the limit lacks its final line feed.
      EXPECT_EQ(datagrams[i].back() == '\n', !full) << i;
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(c.points));  // every point once
  }
}

TEST(PlainSenderTest, FailedWritesAreCountedAndTheSampleIsNotRetried) {
  UdpReceiver rx;
  auto client = mustClient(rx.Address());
  AgentPoint none("");
  SenderStats stats;
  PlainSender sender(*client, none, stats);
  // Closing the client first makes the sender's one write fail.
  client->Close();
  sender.Send(onePoint(1, "m", 1, kTypeGauge));
  // The failed write still counts as a write and its point as a metric; nothing is resent.
  EXPECT_EQ(stats.writes, 1);
  EXPECT_EQ(stats.writeErrors, 1);
  EXPECT_NE(stats.lastError.Message().find("write udp"), std::string::npos);
  EXPECT_EQ(stats.metrics, 1);
  EXPECT_TRUE(rx.Drain().empty());
}

TEST(PlainSenderTest, AnUnknownPointTypeIsAProgrammingError) {
  auto client = mustClient("STA_test_dummy");
  AgentPoint none("");
  SenderStats stats;
  PlainSender sender(*client, none, stats);
  // A type letter outside the known ones raises Panic rather than returning an error.
  EXPECT_THROW(sender.Send(onePoint(1, "m", 1, 'x')), Panic);
}

// The task: samples from the queue to a real UDP receiver, statistics on the fake clock's 10 minutes.
TEST(PlainSenderTest, TaskSendsUntilTheQueueClosesAndLogsItsStatistics) {
  LogWatch logs;
  UdpReceiver rx;
  FakeClock clock;
  auto stats = MakeChan<Sample>(kSampleQueueCapacity);
  auto done = MakeSignal();
  SenderOptions options;
  options.clock = &clock;
  Error result;
  auto task = Go("plain-sender", [&] {
    result = aggregator::SendToAggregator(stats, done, rx.Address(), "qv-es-query", options);
  });
  clock.BlockUntilTimers(1);  // the statistics timer

  stats->Send(onePoint(42, "host.status.bytes_sent", 1234, kTypeTotal));
  auto d = rx.Next();
  ASSERT_TRUE(d);
  auto lines = ParsePlain(*d);
  // The sample's one point plus the agent point, in one datagram.
  ASSERT_EQ(lines.size(), 2u);
  const std::string addr = rx.Address();
  const std::string first = "SendToAggregator(" + addr +
                            "): cntMetrics=2  cntBytes=" + std::to_string(d->size()) +
                            "  cntWrites=1  cntWriteErrors=0 (last error: <nil>)";
  clock.Advance(kStatsInterval);
  ASSERT_TRUE(logs.WaitFor(first));

  stats->Send(Sample{42, host::Ts(1609459200), {}});  // no points: skipped
  stats->Send(onePoint(0, "x", 1, kTypeGauge));
  // The host-0 point and its agent point form the second datagram.
  d = rx.Next();
  ASSERT_TRUE(d);
  stats->Close();
  ASSERT_TRUE(done->WaitFor(std::chrono::milliseconds(testing::kWaitMs)));
  task->Wait();
  EXPECT_TRUE(result.IsNil());
  // The exiting line shows only the second datagram, so the interval log cleared the counters.
  EXPECT_EQ(logs.Matching("SendToAggregator(" + addr + ") (exiting): cntMetrics=2  cntBytes=" +
                          std::to_string(d->size()) + "  cntWrites=1  cntWriteErrors=0 (last error: <nil>)")
                .size(),
            1u);
  // Nothing arrives after the close.
  EXPECT_FALSE(rx.Next(0));
}

TEST(PlainSenderTest, TaskRefusesAUnixSocketAndLeavesDoneToTheCaller) {
  TempDir dir;
  auto stats = MakeChan<Sample>(kSampleQueueCapacity);
  auto done = MakeSignal();
  stats->Send(onePoint(1, "m", 1, kTypeGauge));
  // The unix path is refused up front, before any sample is read.
  Error err = aggregator::SendToAggregator(stats, done, dir.Path("agg.sock"), "qv-es-query");
  EXPECT_EQ(err.Message(), "plain over unix socket not yet supported");
  // done stays open, so signalling it on this error is left to the caller.
  EXPECT_FALSE(done->Closed());
  // The sample is still queued, so nothing was taken from the queue.
  EXPECT_EQ(stats->Len(), 1u);
}

}  // namespace
}  // namespace qv::telemetry
