#include "telemetry/packet_pacer.h"

#include <gtest/gtest.h>

#include <chrono>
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

using namespace std::chrono_literals;
using testing::DecodePacket;
using testing::LogWatch;
using testing::UdpReceiver;

constexpr std::uint32_t kSecond = 1609459200;
const Clock::WallTime kStart{std::chrono::seconds(kSecond)};

Clock::WallTime at(std::chrono::nanoseconds d) {
  return kStart + std::chrono::duration_cast<Clock::WallTime::duration>(d);
}

// A sample stamped `second` with `points` points named "<tag>.<number>".
Sample sample(const std::string& tag, std::uint32_t second = kSecond, int points = 1) {
  Sample s{7, host::Ts(second), {}};
  for (int i = 0; i < points; ++i) s.Set(Sprintf("%s.%03d", tag, i), i, kTypeGauge);
  return s;
}

// The tag of every point of every datagram received so far, in order of arrival, one entry per
// datagram (the datagrams of one sample all carry its tag).
std::vector<std::string> tagsOf(const std::vector<std::string>& datagrams) {
  std::vector<std::string> out;
  for (const auto& d : datagrams) {
    auto p = DecodePacket(d);
    if (!p || p->points.empty()) {
      out.push_back("?");
      continue;
    }
    const std::string& name = p->points[0].name;
    out.push_back(name.substr(0, name.find('.')));
  }
  return out;
}

class PacketPacerTest : public ::testing::Test {
 protected:
  UdpReceiver rx_;
  std::unique_ptr<Client> client_ = [this] {
    auto made = NewClient("udp", rx_.Address());
    EXPECT_TRUE(made.ok());
    return std::move(made.value);
  }();
  AgentPoint agent_{""};
  SenderStats stats_;
  BinarySender sender_{*client_, kPacketBufferSize, agent_, stats_};
  PacketPacer pacer_{sender_, agent_};

  std::vector<std::string> sent() { return tagsOf(rx_.Drain()); }
};

using Tags = std::vector<std::string>;

TEST_F(PacketPacerTest, SamplesOfTheSecondWaitAndLeaveProportionallyOverTheWindow) {
  for (int i = 0; i < 5; ++i) pacer_.OnSample(sample(Sprintf("s%d", i)), at(10ms));
  EXPECT_EQ(sent(), Tags{});
  EXPECT_EQ(pacer_.Pending(), 5u);

  pacer_.OnPace(at(20ms));
  pacer_.OnPace(at(29ms));  // the first 29 ms of a second are left alone
  EXPECT_EQ(sent(), Tags{});

  // Average 100 points a second: at 40 ms 11/696 of the window is over, a target of 1.6 points.
  pacer_.OnPace(at(40ms));
  EXPECT_EQ(sent(), (Tags{"s0", "s1"}));
  // At 69 ms the target is 5.7: the three left.
  pacer_.OnPace(at(69ms));
  EXPECT_EQ(sent(), (Tags{"s2", "s3", "s4"}));
  pacer_.OnPace(at(98ms));
  EXPECT_EQ(sent(), Tags{});
}

TEST_F(PacketPacerTest, AtLeastOneSamplePerFiringAndEverythingAfterTheWindow) {
  for (int i = 0; i < 6; ++i) pacer_.OnSample(sample(Sprintf("b%d", i), kSecond, 100), at(5ms));
  pacer_.OnPace(at(40ms));
  EXPECT_EQ(sent(), Tags(4, "b0"));  // 100 points pass every limit: one sample, four datagrams
  pacer_.OnPace(at(69ms));
  EXPECT_EQ(sent(), Tags(4, "b1"));
  pacer_.OnPace(at(725ms));  // still inside the window
  EXPECT_EQ(sent(), Tags(4, "b2"));
  pacer_.OnPace(at(726ms));
  Tags rest;
  for (const char* t : {"b3", "b4", "b5"}) rest.insert(rest.end(), 4, t);
  EXPECT_EQ(sent(), rest);
  EXPECT_EQ(pacer_.Pending(), 0u);
  // 600 points were queued this second: the average moves a fifteenth of the way to them.
  EXPECT_DOUBLE_EQ(pacer_.AveragePoints(), (600 + 14 * 100.0) / 15);
  EXPECT_EQ(stats_.writes, 24);
  EXPECT_EQ(stats_.metrics, 600);
}

TEST_F(PacketPacerTest, ArrivalAtOrAfterTheMarkFlushesThePendingOnesFirst) {
  pacer_.OnSample(sample("p0"), at(10ms));
  pacer_.OnSample(sample("p1"), at(400ms));
  pacer_.OnSample(sample("late"), at(725ms));
  EXPECT_EQ(sent(), (Tags{"p0", "p1", "late"}));
  EXPECT_DOUBLE_EQ(pacer_.AveragePoints(), (2 + 14 * 100.0) / 15);

  // The next second starts afresh.
  pacer_.OnSample(sample("n0", kSecond + 1), at(1s + 3ms));
  EXPECT_EQ(pacer_.Pending(), 1u);
  pacer_.OnPace(at(1s + 900ms));
  EXPECT_EQ(sent(), Tags{"n0"});
}

TEST_F(PacketPacerTest, AnOldSampleLeavesAtOnceAheadOfThePendingOnes) {
  pacer_.OnSample(sample("p0"), at(10ms));
  pacer_.OnSample(sample("p1"), at(12ms));
  pacer_.OnSample(sample("old", kSecond - 1), at(300ms));
  EXPECT_EQ(sent(), Tags{"old"});
  EXPECT_EQ(pacer_.Pending(), 2u);
  pacer_.FlushAll();
  EXPECT_EQ(sent(), (Tags{"p0", "p1"}));
}

TEST_F(PacketPacerTest, AnEmptySampleIsNeitherQueuedNorSent) {
  pacer_.OnSample(Sample{7, host::Ts(kSecond), {}}, at(10ms));
  EXPECT_EQ(pacer_.Pending(), 0u);
  pacer_.OnPace(at(800ms));
  EXPECT_EQ(sent(), Tags{});
  EXPECT_DOUBLE_EQ(pacer_.AveragePoints(), 100);
}

// The packet task on the fake clock with a real UDP receiver. The sample queue is a hand-off, so a
// sample has reached the task when Send returns, and a tick given afterwards finds it there.
TEST(PacketSenderTaskTest, PacesOnTheFakeClockFlushesAfterTheWindowAndOnClose) {
  LogWatch logs;
  UdpReceiver rx;
  FakeClock clock(kStart);
  auto stats = MakeChan<Sample>(0);
  auto done = MakeSignal();
  SenderOptions options;
  options.clock = &clock;
  options.pacingStartDelay = 0ns;
  auto task =
      Go("packet-sender", [&] { aggregator::SendGobsToAggregator(stats, done, rx.Address(), "", options); });
  clock.BlockUntilTimers(2);  // pacing and statistics

  auto receive = [&](std::size_t n) {
    std::vector<std::string> got;
    while (got.size() < n) {
      auto d = rx.Next();
      if (!d) break;
      got.push_back(*d);
    }
    return tagsOf(got);
  };

  for (const char* t : {"s0", "s1", "s2"}) stats->Send(sample(t, kSecond, 100));
  clock.Advance(29ms);  // the firing at 29 ms does nothing
  clock.Advance(29ms);
  EXPECT_EQ(receive(4), Tags(4, "s0"));
  clock.Advance(700ms);  // past the window: the rest leaves
  Tags rest(4, "s1");
  rest.insert(rest.end(), 4, "s2");
  EXPECT_EQ(receive(8), rest);

  stats->Send(sample("late"));  // at 758 ms: straight out
  EXPECT_EQ(receive(1), Tags{"late"});
  clock.Advance(300ms);
  stats->Send(sample("next", kSecond + 1));  // 58 ms into the next second: waits
  stats->Close();                            // and leaves on close
  EXPECT_EQ(receive(1), Tags{"next"});
  ASSERT_TRUE(done->WaitFor(std::chrono::milliseconds(testing::kWaitMs)));
  task->Wait();
  EXPECT_EQ(logs.Matching(Sprintf("sendGobsToAggregatorPacket(%s) (exiting): cntMetrics=302  cntBytes=",
                                  rx.Address()))
                .size(),
            1u);
  EXPECT_FALSE(rx.Next(0));
}

}  // namespace
}  // namespace qv::telemetry
