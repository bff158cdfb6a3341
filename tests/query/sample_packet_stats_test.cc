/*
 * Tests SamplePacketStats by feeding it scripted sniffer statistics and byte totals through
 * ScriptedSources, then ticking a SamplingHarness and comparing the sample it sends with points
 * built by the helpers below. Each tick makes one statistics call, so every test queues exactly
 * one result before each tick. The host byte totals appear only while sendGlobalStats is on and
 * the process-wide checkpoint set by host::SetCheckPoint is recent, and they come out scaled by
 * the last argument given to SamplePacketStats (1000 times 8 gives 8000). A failed statistics call
 * sends nothing and logs a warning, and end of input ends the task only after one successful call.
 */
#include "query/sample_packet_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/dbstatus.h"
#include "log_capture.h"
#include "sampling_test_support.h"

namespace qv::query {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::Points;
using testing::SamplingHarness;

constexpr char kD = telemetry::kTypeTotal;
constexpr char kG = telemetry::kTypeGauge;
// The device name "Eth0.Vlan-10" that start passes, lower-cased with '.' and '-' turned into '_',
// the same way PacketStatsTaskName shows at the end of this file.
const std::string kPrefix = "agents.all.libpcap.eth0_vlan_10";

// Builds the statistics one sniffer call returns; DecodeErr holds one count per decode-error kind.
capture::Stat stat(std::uint32_t received, std::uint32_t captured, std::uint32_t dropped,
                   std::uint32_t ifDropped, std::map<std::string, std::uint32_t> decodeErr,
                   std::uint32_t tracked) {
  capture::Stat s;
  s.Received = received;
  s.Captured = captured;
  s.Dropped = dropped;
  s.IfDropped = ifDropped;
  s.DecodeErr = std::move(decodeErr);
  s.ConnTracked = tracked;
  return s;
}

Result<capture::Stat> ok(capture::Stat s) {
  Result<capture::Stat> r;
  r.value = std::move(s);
  return r;
}

Result<capture::Stat> failed(Error err) {
  Result<capture::Stat> r;
  r.err = std::move(err);
  return r;
}

// The expected sample: every packet counter is reported as a total of kind kD and the tracked
// connections as a gauge. Each decode-error kind becomes its own metric, so an empty map adds
// none.
Points points(double received, double captured, double dropped, double ifDropped,
              const std::map<std::string, double>& decodeErr, double tracked) {
  Points p = {{kPrefix + ".packets_received.tput", {received, kD}},
              {kPrefix + ".packets_captured.tput", {captured, kD}},
              {kPrefix + ".packets_dropped.tput", {dropped, kD}},
              {kPrefix + ".packets_ifdropped.tput", {ifDropped, kD}},
              {kPrefix + ".connections_tracked.count", {tracked, kG}}};
  for (const auto& [kind, n] : decodeErr) p[kPrefix + ".packets_decerr_" + kind + ".tput"] = {n, kD};
  return p;
}

// Adds the two host byte totals, which are present only on ticks where the task reports them.
Points withGlobal(Points p, double received, double sent) {
  p["host.status.bytes_received"] = {received, kD};
  p["host.status.bytes_sent"] = {sent, kD};
  return p;
}

// Stands for the device's sniffer and the process-wide byte counters: each statistics call takes the
// next result the test has queued.
class ScriptedSources {
 public:
  void Push(Result<capture::Stat> r) {
    std::lock_guard lock(mu_);
    next_.push_back(std::move(r));
  }
  void Totals(ByteTotals t) {
    std::lock_guard lock(mu_);
    totals_ = t;
  }
  // The task thread calls these callbacks while the test thread pushes new results, so both
  // callbacks take mu_.
  PacketStatsSources Sources() {
    return {[this]() -> Result<capture::Stat> {
              std::lock_guard lock(mu_);
              if (next_.empty()) {
                // An extra call fails the test but still answers end of input, so the task can
                // stop instead of waiting for a result that never comes.
                ADD_FAILURE() << "more statistics calls than the test queued";
                return failed(EndOfInput());
              }
              Result<capture::Stat> r = std::move(next_.front());
              next_.pop_front();
              return r;
            },
            [this] {
              std::lock_guard lock(mu_);
              return totals_;
            },
            nullptr};
  }

 private:
  std::mutex mu_;
  std::deque<Result<capture::Stat>> next_;
  ByteTotals totals_;
};

class SamplePacketStatsTest : public ::testing::Test {
 protected:
  // The checkpoint is process-wide, so without this reset a checkpoint set by one test would make
  // the byte totals appear in the next test.
  void TearDown() override { host::ResetCheckPoint(); }
  void start(bool sendGlobalStats) {
    h_.Start([this, sendGlobalStats, ticks = h_.ticks, ctx = h_.ctx] {
      // The scale is 8, so the queued totals of 1000 and 5000 are expected as 8000 and 40000.
      SamplePacketStats("Eth0.Vlan-10", src_.Sources(), ticks, ctx, sendGlobalStats, 8);
    });
  }

  SamplingHarness h_;
  ScriptedSources src_;
};

TEST_F(SamplePacketStatsTest, EachTickReportsTheCaptureTotalsAndWhileTheServerIsAliveTheScaledByteTotals) {
  struct Case {
    const char* name;
    Result<capture::Stat> stats;
    bool checkpoint;  // the watched server's traffic was just handled
    std::chrono::seconds advance;
    std::optional<Points> expected;  // none: no sample for this tick
  };
  // The counters are reported as the sniffer's totals, not as differences between ticks. The
  // checkpoint is set at the first case, and the byte totals are still present 14 s later. One
  // more second makes 15 s, and the totals drop out. A failed call sends nothing. A new checkpoint
  // brings the totals back.
  const std::vector<Case> cases = {
      {"alive", ok(stat(100, 90, 3, 1, {{"short", 2}, {"invtcp4", 1}}, 7)), true, 1s,
       withGlobal(points(100, 90, 3, 1, {{"short", 2}, {"invtcp4", 1}}, 7), 8000, 40000)},
      {"14 s after the checkpoint", ok(stat(150, 140, 3, 1, {}, 5)), false, 14s,
       withGlobal(points(150, 140, 3, 1, {}, 5), 8000, 40000)},
      {"15 s after the checkpoint", ok(stat(160, 150, 3, 1, {}, 0)), false, 1s,
       points(160, 150, 3, 1, {}, 0)},
      {"statistics failed", failed(Error::New("pcap_stats: boom")), true, 1s, std::nullopt},
      {"alive again", ok(stat(200, 190, 4, 1, {{"long", 1}}, 2)), true, 1s,
       withGlobal(points(200, 190, 4, 1, {{"long", 1}}, 2), 8000, 40000)},
  };
  src_.Totals({1000, 5000});
  start(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // The clock is moved first so that the checkpoint is taken at the time of this tick.
    h_.clock.Advance(c.advance);
    if (c.checkpoint) host::SetCheckPoint(h_.clock);
    src_.Push(c.stats);
    if (c.expected) {
      EXPECT_EQ(h_.TickAndRead(), *c.expected);
    } else {
      h_.Tick();
      // This tick sent nothing: the next sample read is the one of the following tick.
      src_.Push(ok(stat(1, 1, 0, 0, {}, 0)));
      h_.clock.Advance(1s);
      EXPECT_EQ(h_.TickAndRead(), withGlobal(points(1, 1, 0, 0, {}, 0), 8000, 40000));
      bool warned = false;
      // The warning carries the error text after a "PacketStats: " prefix.
      for (const std::string& line : logs.Lines())
        warned |= line.find("PacketStats: pcap_stats: boom") != std::string::npos;
      EXPECT_TRUE(warned);
    }
  }
}

TEST_F(SamplePacketStatsTest, WithoutSendGlobalStatsTheByteTotalsAreLeftOut) {
  src_.Totals({1000, 5000});
  src_.Push(ok(stat(1, 1, 0, 0, {}, 1)));
  // The checkpoint is taken at the clock's start, which is recent. The totals are left out even
  // so, because sendGlobalStats is false.
  host::SetCheckPoint(h_.clock);
  start(false);
  EXPECT_EQ(h_.TickAndRead(), points(1, 1, 0, 0, {}, 1));
}

// The task starts before its sniffer runs: end of input only ends it once the sniffer has answered.
TEST_F(SamplePacketStatsTest, TheEndOfTheCaptureEndsTheTaskQuietlyOnceTheSnifferHasRun) {
  start(true);
  LogCapture logs;
  // This end of input comes before any successful call, so the tick sends nothing and the task
  // keeps running.
  src_.Push(failed(EndOfInput()));
  h_.Tick();
  src_.Push(ok(stat(5, 5, 0, 0, {}, 1)));
  h_.clock.Advance(1s);
  EXPECT_EQ(h_.TickAndRead(), points(5, 5, 0, 0, {}, 1));
  // The sniffer has now answered once, so this end of input ends the task, with no sample and no
  // log line.
  src_.Push(failed(EndOfInput()));
  h_.Tick();
  ASSERT_TRUE(h_.WaitDone());
  EXPECT_EQ(h_.stats->Len(), 0u);
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(PacketStatsTaskName, TheDeviceNameIsMadeSafe) {
  EXPECT_EQ(PacketStatsTaskName("eth0"), "SamplePacketStats-eth0");
  EXPECT_EQ(PacketStatsTaskName("Eth0.Vlan-10"), "SamplePacketStats-eth0_vlan_10");
}

}  // namespace
}  // namespace qv::query
