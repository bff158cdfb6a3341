/*
 * Exercises BinarySender, which turns a Sample into binary packets no larger than its buffer size
 * and writes each through a Client. When the AgentPoint has a name, it adds an agent point
 * counting the sample's points. It tallies writes, bytes, metrics, errors and left-out long names
 * in a SenderStats. A UnixStreamReceiver reads the packets back so the tests can see what arrived
 * and over how many connections. The last test runs aggregator::SendGobsToAggregator as a task on
 * a fake clock, fed through a sample queue and ended by closing it.
 */
#include "telemetry/binary_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/task.h"
#include "telemetry/binary_protocol.h"
#include "telemetry_peers.h"

namespace qv::telemetry {
namespace {

using testing::LogWatch;
using testing::TempDir;
using testing::UnixStreamReceiver;
using testing::WirePacket;

constexpr std::uint32_t kSecond = 1609459200;

// EXPECT rather than ASSERT because the helper returns a value; on failure the returned pointer is
// whatever the result held.
std::unique_ptr<Client> mustClient(std::string_view address) {
  auto made = NewClient("auto", address);
  EXPECT_TRUE(made.ok()) << made.err.Message();
  return std::move(made.value);
}

// A sample of `points` points named "<tag>.<number>" (20 bytes), valued by their number.
Sample numbered(const std::string& tag, int points, std::uint64_t host = 42) {
  Sample s{host, host::Ts(kSecond), {}};
  for (int i = 0; i < points; ++i)
    s.Set(Sprintf("%s.%0*d", tag, 19 - static_cast<int>(tag.size()), i), i, kTypeGauge);
  return s;
}

// What a receiver read: the last value of each name, and how many points and packets came.
struct Received {
  std::map<std::string, double> byName;
  std::size_t points = 0;
  std::size_t packets = 0;
};

// Reads packets until `points` points have arrived; every packet must carry the sample's host and time.
Received receivePoints(UnixStreamReceiver& rx, std::size_t points) {
  Received got;
  while (got.points < points) {
    std::optional<WirePacket> p = rx.NextPacket();
    // A missing packet ends the loop early, and the caller sees the shortfall in points.
    if (!p) break;
    ++got.packets;
    EXPECT_EQ(p->host, 42u);
    EXPECT_EQ(p->ts, kSecond);
    EXPECT_LE(p->size, kStreamBufferSize);
    got.points += p->points.size();
    // Only the last value per name is kept, so a repeated name shows once in byName but twice in
    // points.
    for (auto& pt : p->points) got.byName[pt.name] = pt.value;
  }
  return got;
}

TEST(BinarySenderTest, StreamPacketsCarryEveryPointOfALargeSampleAndTheAgentPoint) {
  TempDir dir;
  UnixStreamReceiver rx(dir.Path("agg.sock"));
  auto client = mustClient(rx.Path());
  AgentPoint agent("qv-es-query");
  SenderStats stats;
  BinarySender sender(*client, kStreamBufferSize, agent, stats);

  sender.Send(numbered("big", 1000));
  Received got = receivePoints(rx, 1001);
  ASSERT_EQ(got.byName.size(), 1001u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got.byName[Sprintf("big.%016d", i)], i);
  // The agent name appears with underscores for its hyphens, and its value is the sample's 1000
  // points, not counting itself.
  EXPECT_EQ(got.byName["agents.qv_es_query.metrics_sent.count"], 1000);
  // 30 bytes a record: 257 fit in 7735 bytes, so 1001 records take 4 packets.
  EXPECT_EQ(got.packets, 4u);
  EXPECT_EQ(stats.writes, 4);
  EXPECT_EQ(stats.metrics, 1001);
  // Four headers, 1000 records of 30 bytes, and the agent record of 10 bytes plus its 37-byte
  // name.
  EXPECT_EQ(stats.bytes, 4 * 16 + 1000 * 30 + 10 + 37);
  EXPECT_EQ(stats.writeErrors, 0);
}

TEST(BinarySenderTest, ReceiverThatDisappearsLosesOnlyWhatWasSentMeanwhile) {
  TempDir dir;
  UnixStreamReceiver rx(dir.Path("agg.sock"));
  auto client = mustClient(rx.Path());
  // An empty agent name adds no agent point, so only the sample's own points arrive.
  AgentPoint none("");
  SenderStats stats;
  BinarySender sender(*client, kStreamBufferSize, none, stats);

  sender.Send(numbered("a", 3));
  EXPECT_EQ(receivePoints(rx, 3).points, 3u);

  rx.Disappear();
  sender.Send(numbered("b", 3));  // the old connection is broken
  // The lost packet is counted once, and the sample is not resent.
  EXPECT_EQ(stats.writeErrors, 1);
  EXPECT_NE(stats.lastError.Message().find("write unix ->"), std::string::npos) << stats.lastError.Message();
  sender.Send(numbered("c", 600));  // three packets, each tries a new connection in vain
  // 600 records need 257 + 257 + 86, so three packets, each adding one error: 1 + 3 = 4.
  EXPECT_EQ(stats.writeErrors, 4);
  EXPECT_EQ(stats.lastError.Message(), "UnixClient.Write: cannot connect");

  rx.Listen();
  sender.Send(numbered("d", 3));
  Received got = receivePoints(rx, 3);
  EXPECT_EQ(got.byName,
            (std::map<std::string, double>{
                {"d.000000000000000000", 0}, {"d.000000000000000001", 1}, {"d.000000000000000002", 2}}));
  // No error was added, so the write after Listen connected at its first try.
  EXPECT_EQ(stats.writeErrors, 4);
  EXPECT_FALSE(rx.Pending());  // one connection carried it
}

TEST(BinarySenderTest, NamesTooLongForTheFormatAreLeftOutAndCounted) {
  TempDir dir;
  UnixStreamReceiver rx(dir.Path("agg.sock"));
  auto client = mustClient(rx.Path());
  AgentPoint agent("qv-es-query");
  SenderStats stats;
  BinarySender sender(*client, kStreamBufferSize, agent, stats);

  Sample s = numbered("ok", 2);
  s.Set(std::string(256, 'L'), 7, kTypeGauge);
  s.Set(std::string(255, 'M'), 8, kTypeGauge);
  // Unlike the encoder, which stops at such a name, the sender leaves out the 256-byte name and
  // still sends the rest of the sample.
  sender.Send(s);
  Received got = receivePoints(rx, 4);
  EXPECT_EQ(got.points, 4u);
  EXPECT_EQ(got.byName.count(std::string(255, 'M')), 1u);
  EXPECT_EQ(got.byName.count(std::string(256, 'L')), 0u);
  EXPECT_EQ(got.byName["agents.qv_es_query.metrics_sent.count"], 4);  // the sample had 4 points
  EXPECT_EQ(stats.longNames, 1);
  EXPECT_EQ(stats.lastLongName, std::string(256, 'L'));
  // Two "ok" points, the 255-byte one and the agent point were sent; the left-out point shows only
  // in longNames.
  EXPECT_EQ(stats.metrics, 4);
  EXPECT_EQ(stats.writeErrors, 0);
  EXPECT_TRUE(stats.lastError.IsNil());

  LogWatch logs;
  stats.LogAndClear("sendGobsToAggregatorStream", rx.Path(), false);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The long-name line quotes only the first 64 bytes of the name.
  EXPECT_EQ(lines[1],
            Sprintf("[INFO] pid[%d] sendGobsToAggregatorStream(%s): left out 1 points whose names exceed "
                    "255 bytes (last: %q...)\n",
                    ::getpid(), rx.Path(), std::string(64, 'L')));
  // LogAndClear resets the counters it has logged.
  EXPECT_EQ(stats.longNames, 0);
}

TEST(BinarySenderTest, AnEmptySampleSendsNothing) {
  TempDir dir;
  UnixStreamReceiver rx(dir.Path("agg.sock"));
  auto client = mustClient(rx.Path());
  AgentPoint agent("qv-es-query");
  SenderStats stats;
  BinarySender sender(*client, kStreamBufferSize, agent, stats);
  // No packet is built for a sample without points, and since the client connects at its first
  // write, no connection is made either.
  sender.Send(Sample{42, host::Ts(kSecond), {}});
  EXPECT_EQ(stats.writes, 0);
  EXPECT_FALSE(rx.Pending());  // not even a connection
}

// The stream task end to end: a unix receiver, statistics on the fake clock, the exit on close.
TEST(BinarySenderTest, StreamTaskSendsAsSamplesComeAndEndsWhenTheQueueCloses) {
  LogWatch logs;
  TempDir dir;
  UnixStreamReceiver rx(dir.Path("agg.sock"));
  FakeClock clock;
  auto stats = MakeChan<Sample>(kSampleQueueCapacity);
  auto done = MakeSignal();
  SenderOptions options;
  options.clock = &clock;
  auto task = Go("stream-sender",
                 [&] { aggregator::SendGobsToAggregator(stats, done, rx.Path(), "qv-es-query", options); });
  // Waits until the task has armed its statistics timer, so the Advance below cannot fire before
  // the timer exists.
  clock.BlockUntilTimers(1);

  stats->Send(numbered("s1", 2));
  EXPECT_EQ(receivePoints(rx, 3).points, 3u);
  // One interval fires the statistics log for the 3 records sent so far: 2 sample points and the
  // agent point.
  clock.Advance(kStatsInterval);
  const std::string prefix = "sendGobsToAggregatorStream(" + rx.Path() + ")";
  ASSERT_TRUE(logs.WaitFor(prefix + ": cntMetrics=3  cntBytes=" + std::to_string(16 + 2 * 30 + 47) +
                           "  cntWrites=1  cntWriteErrors=0 (last error: <nil>)"));

  // Each one-point sample goes in its own packet with its own agent point: 5 packets of 2 points.
  for (int i = 0; i < 5; ++i) stats->Send(numbered(Sprintf("t%d", i), 1));
  Received rest = receivePoints(rx, 10);
  EXPECT_EQ(rest.points, 10u);
  EXPECT_EQ(rest.packets, 5u);
  stats->Close();
  ASSERT_TRUE(done->WaitFor(std::chrono::milliseconds(testing::kWaitMs)));
  task->Wait();
  EXPECT_EQ(
      logs.Matching(prefix + " (exiting): cntMetrics=10  cntBytes=" + std::to_string(5 * (16 + 30 + 47)) +
                    "  cntWrites=5  cntWriteErrors=0 (last error: <nil>)")
          .size(),
      1u);
  EXPECT_FALSE(rx.NextPacket());  // the client closed its connection: end of stream
}

}  // namespace
}  // namespace qv::telemetry
