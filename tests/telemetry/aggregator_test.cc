/*
 * Tests for choosing an aggregator address and for the task that sends samples to it.
 * PickAggregator runs on a stepping clock with an injected probe, so the retry timing can be
 * checked exactly; ProbeAggregator runs against real sockets. SendToAggregator runs on its own
 * task and is fed through a sample queue. Each sending test then checks three things: what a local
 * receiver got, the check-in states recorded, and the log lines. Each one starts the task, waits
 * for the probe, sends samples, then closes the queue and waits for done before joining the task.
 */
#include "telemetry/aggregator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/task.h"
#include "telemetry/client.h"
#include "telemetry_peers.h"

namespace qv::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::LogWatch;
using testing::ParsePlain;
using testing::RecordingState;
using testing::SteppingClock;
using testing::TempDir;
using testing::UdpReceiver;
using testing::UnixStreamReceiver;

// The sample timestamp in seconds; the socket test expects the packet's ts to carry it unchanged.
constexpr std::uint32_t kSecond = 1609459200;

// Three points, one of each type. Together with the count the sender adds, every test expects
// exactly these four names.
Sample threePoints() {
  Sample s{42, host::Ts(kSecond), {}};
  s.Set("host.a", 1, kTypeGauge);
  s.Set("host.b", 2, kTypeTotal);
  s.Set("host.c", 1500, kTypeDuration);
  return s;
}

// The first address is retried for the whole start-up window. Each later address gets a single
// attempt, and the clock's total elapsed time is checked.
TEST(PickAggregatorTest, TheFourSecondsAreSharedByAllAddresses) {
  struct Attempt {
    std::string uri;
    std::chrono::milliseconds at;
  };
  struct Case {
    std::string name;
    std::vector<std::string> uris;
    // With {"a", 2}, "a" fails twice and then succeeds. Any address not in the map is always
    // refused.
    std::map<std::string, int> failures;  // attempts that fail before one succeeds; absent: always fails
    // For cases where a wins, attemptsOfFirst counts only its tries, so a third-try success gives
    // 3 attempts at 0, 300 and 600 ms.
    std::string want;                     // empty: none works
    int attemptsOfFirst;
    std::chrono::milliseconds elapsed;
  } cases[] = {
      {"first works", {"a", "b"}, {{"a", 0}}, "a", 1, 0ms},
      {"first works at its third attempt", {"a", "b"}, {{"a", 2}}, "a", 3, 600ms},
      // Attempts at 0, 0.3, ... 3.9 s are within the window; the one at 4.2 s is the last.
      {"second after the window", {"a", "b"}, {{"b", 0}}, "b", 15, 4200ms},
      {"third: the second gets one attempt", {"a", "b", "c"}, {{"c", 0}}, "c", 15, 4200ms},
      {"none", {"a", "b"}, {}, "", 15, 4200ms},
      {"empty list", {}, {}, "", 0, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogWatch logs;
    SteppingClock clock;
    std::vector<Attempt> attempts;
    std::map<std::string, int> failures = c.failures;
    // Records each attempt with the clock time. The post-decrement means a count of 2 answers "not
    // yet" twice, then succeeds on the third call.
    auto probe = [&](const std::string& uri) -> Error {
      attempts.push_back({uri, std::chrono::duration_cast<std::chrono::milliseconds>(clock.Elapsed())});
      auto it = failures.find(uri);
      if (it == failures.end()) return Error::New("refused " + uri);
      if (it->second-- > 0) return Error::New("not yet");
      return {};
    };
    Result<std::string> got = PickAggregator(c.uris, clock, probe);
    if (c.want.empty()) {
      EXPECT_EQ(got.err.Message(), "No valid aggregator URIs");
    } else {
      EXPECT_EQ(got.value, c.want);
    }
    int first = 0;
    // The empty-list guard keeps uris[0] from being read when there are no addresses.
    for (const auto& a : attempts) first += !c.uris.empty() && a.uri == c.uris[0];
    EXPECT_EQ(first, c.attemptsOfFirst);
    for (std::size_t i = 1; i < c.uris.size(); ++i) {
      int n = 0;
      for (const auto& a : attempts) n += a.uri == c.uris[i];
      EXPECT_LE(n, 1) << c.uris[i];  // after the window, one attempt each
    }
    EXPECT_EQ(clock.Elapsed(), c.elapsed);
    // No case probes past 4.2 s, the last attempt inside the window.
    for (const auto& a : attempts) EXPECT_LE(a.at, 4200ms);
    // Each address given up is logged with its last error.
    for (const auto& uri : c.uris) {
      // Only the addresses before the chosen one were given up. A first address that succeeds late
      // logs nothing, because its "not yet" errors are not reported.
      if (uri == c.want) break;
      EXPECT_EQ(logs.Matching("Ignoring aggregator URI " + uri + ": refused " + uri).size(), 1u) << uri;
    }
  }
}

// Nothing listens on the socket path, so it fails every attempt through the window. The UDP
// address is reached only at 4.2 s and is accepted.
TEST(PickAggregatorTest, DefaultListWithNobodyOnTheSocketSettlesOnUdpAfterTheWindow) {
  TempDir dir;
  LogWatch logs;
  SteppingClock clock;
  const std::vector<std::string> uris = {dir.Path("ipc.gob"), "127.0.0.1:8034"};
  Result<std::string> got = PickAggregator(uris, clock);
  EXPECT_EQ(got.value, "127.0.0.1:8034");
  EXPECT_EQ(clock.Elapsed(), 4200ms);
  EXPECT_EQ(logs.Matching("Ignoring aggregator URI " + uris[0] + ": UnixClient.Write: cannot connect").size(),
            1u);
}

TEST(PickAggregatorTest, RealProbes) {
  TempDir dir;
  UnixStreamReceiver rx(dir.Path("agg.sock"));
  struct Case {
    std::string uri;
    std::string err;
  } cases[] = {
      {rx.Path(), ""},        {dir.Path("nobody.sock"), "UnixClient.Write: cannot connect"},
      {"127.0.0.1:9", ""},    {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"STA_test_dummy", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProbeAggregator(c.uri).Message(), c.err.empty() ? "<nil>" : c.err) << c.uri;
  // The live socket is the only case that connects; its probe opens a connection and closes it
  // unused.
  EXPECT_TRUE(rx.Accept());       // the probe connected
  EXPECT_FALSE(rx.NextPacket());  // and closed without writing
}

// The whole task over a unix socket with the binary protocol.
TEST(SendToAggregatorTest, PicksTheSocketAndRunsTheStreamSenderUntilTheQueueCloses) {
  LogWatch logs;
  TempDir dir;
  UnixStreamReceiver rx(dir.Path("agg.sock"));
  FakeClock clock;
  RecordingState state;
  auto stats = MakeChan<Sample>(kSampleQueueCapacity);
  auto done = MakeSignal();
  SenderOptions options;
  options.clock = &clock;
  auto task = Go(kAggregatorComponent, [&] {
    SendToAggregator({rx.Path(), "127.0.0.1:8034"}, true, "qv-es-query", stats, done, state, options);
  });

  // The probe's connection comes first and is closed empty. Only after it does the sender open the
  // connection that carries samples.
  ASSERT_TRUE(rx.Accept());  // the probe
  EXPECT_FALSE(rx.NextPacket());
  stats->Send(threePoints());
  auto packet = rx.NextPacket();  // the sender's own connection
  ASSERT_TRUE(packet);
  std::map<std::string, std::pair<double, char>> got;
  // Keyed by name, so the order of points in the packet does not matter.
  for (auto& p : packet->points) got[p.name] = {p.value, p.type};
  EXPECT_EQ(got, (std::map<std::string, std::pair<double, char>>{
                     {"host.a", {1, 'g'}},
                     {"host.b", {2, 'd'}},
                     {"host.c", {1500, 't'}},
                     {"agents.qv_es_query.metrics_sent.count", {3, 'c'}}}));
  EXPECT_EQ(packet->host, 42u);
  EXPECT_EQ(packet->ts, kSecond);

  // While the queue stays open the task keeps running and records no exit.
  EXPECT_FALSE(state.Exited());
  // Closing the queue is what ends the task; done must close before the task is joined.
  stats->Close();
  ASSERT_TRUE(done->WaitFor(std::chrono::milliseconds(testing::kWaitMs)));
  task->Wait();
  EXPECT_EQ(state.States(), (std::vector<std::string>{kStateOK, kStateExited})) << "OK once a write went out";
  EXPECT_EQ(logs.Matching("Using aggregator URI " + rx.Path()).size(), 1u);
  EXPECT_EQ(logs.Matching("sendGobsToAggregatorStream(" + rx.Path() + ") (exiting): cntMetrics=4").size(),
            1u);
}

TEST(SendToAggregatorTest, PlainProtocolOverUdpAfterAnEmptyProbeDatagram) {
  LogWatch logs;
  UdpReceiver rx;
  FakeClock clock;
  RecordingState state;
  auto stats = MakeChan<Sample>(kSampleQueueCapacity);
  auto done = MakeSignal();
  SenderOptions options;
  options.clock = &clock;
  auto task = Go(kAggregatorComponent, [&] {
    SendToAggregator({rx.Address()}, false, "qv-es-query", stats, done, state, options);
  });
  // Over UDP the probe is an empty datagram, read here before any samples are sent.
  EXPECT_EQ(rx.Next(), "");  // the probe
  stats->Send(threePoints());
  auto d = rx.Next();
  ASSERT_TRUE(d);
  std::map<std::string, std::string> got;
  for (auto& l : ParsePlain(*d)) {
    EXPECT_EQ(l.host, 42u);
    got[l.name] = l.value + " " + l.type;
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"host.a", "1 g"},
                                                     {"host.b", "2 d"},
                                                     {"host.c", "1.5us t"},
                                                     {"agents.qv_es_query.metrics_sent.count", "3 c"}}));
  stats->Close();
  ASSERT_TRUE(done->WaitFor(std::chrono::milliseconds(testing::kWaitMs)));
  task->Wait();
  EXPECT_EQ(logs.Matching("SendToAggregator(" + rx.Address() + ") (exiting): cntMetrics=4").size(), 1u);
}

// An aggregator that was not up when the agent started: the fallback serves meanwhile, the check-in
// entry says so, and once the first address answers a probe it takes over.
TEST(SendToAggregatorTest, AFallbackServesUntilTheFirstAddressAnswersAgain) {
  LogWatch logs;
  UdpReceiver first;
  UdpReceiver fallback;
  FakeClock clock;
  RecordingState state;
  std::atomic<bool> firstUp{false};
  auto stats = MakeChan<Sample>(kSampleQueueCapacity);
  auto done = MakeSignal();
  SenderOptions options;
  options.clock = &clock;
  // The first address refuses until firstUp is set; the fallback always answers.
  options.probe = [&](const std::string& uri) {
    return uri == first.Address() && !firstUp ? Error::New("not yet") : Error();
  };
  auto task = Go(kAggregatorComponent, [&] {
    SendToAggregator({first.Address(), fallback.Address()}, false, "qv-es-query", stats, done, state,
                     options);
  });
  // The start-up window: attempts 300 ms apart for 4 s, then the fallback.
  while (logs.Matching("Using aggregator URI " + fallback.Address()).empty()) {
    clock.BlockUntilTimers(1);
    clock.Advance(kProbeRetry);
  }
  stats->Send(threePoints());
  ASSERT_TRUE(fallback.Next());
  const std::string note =
      "using the fallback aggregator URI " + fallback.Address() + "; " + first.Address() + " did not answer";
  // While serving from the fallback, the check-in is a warning that names both addresses.
  EXPECT_EQ(state.Get(), kStateWarn);
  EXPECT_EQ(state.Messages().back(), note);

  // Two timers must be armed before time moves, or the re-probe would miss this advance.
  clock.BlockUntilTimers(2);  // the sender's statistics timer and the re-probe
  // The first re-probe still fails, so no recovery line is logged yet.
  clock.Advance(kReprobeEvery);
  EXPECT_TRUE(logs.Matching("Aggregator URI").empty()) << "still down";
  firstUp = true;
  clock.Advance(kReprobeEvery);
  ASSERT_TRUE(logs.WaitFor("Aggregator URI " + first.Address() + " answers again"));
  stats->Send(threePoints());
  ASSERT_TRUE(first.Next()) << "the first address took over";
  stats->Close();
  ASSERT_TRUE(done->WaitFor(std::chrono::milliseconds(testing::kWaitMs)));
  task->Wait();
  const std::vector<std::string> states = state.States();
  ASSERT_GE(states.size(), 2u);
  // The last state is the exit; the one before it shows the warning cleared once the first address
  // took over.
  EXPECT_EQ(states[states.size() - 2], kStateOK) << "no fallback in use any more";
  EXPECT_FALSE(fallback.Next(0)) << "nothing more went to the fallback";
}

TEST(SendToAggregatorTest, PlainProtocolOnASocketIsReportedAndTheQueueStillDrains) {
  LogWatch logs;
  TempDir dir;
  UnixStreamReceiver rx(dir.Path("agg.sock"));
  RecordingState state;
  // With capacity 2 and ten sends, the producer would block unless the task kept draining and
  // discarding samples.
  auto stats = MakeChan<Sample>(2);
  auto done = MakeSignal();
  auto task = Go(kAggregatorComponent,
                 [&] { SendToAggregator({rx.Path()}, false, "qv-es-query", stats, done, state); });
  // More samples than the queue holds: the producer is never stuck.
  for (int i = 0; i < 10; ++i) stats->Send(threePoints());
  stats->Close();
  ASSERT_TRUE(done->WaitFor(std::chrono::milliseconds(testing::kWaitMs)));
  task->Wait();
  // The unsupported pairing is reported once as an error; after that the task only drains the
  // queue until it closes.
  EXPECT_EQ(state.States(), (std::vector<std::string>{kStateError, kStateExited}));
  EXPECT_EQ(state.Messages().front(), "plain over unix socket not yet supported");
  EXPECT_EQ(logs.Matching("SendToAggregator(" + rx.Path() +
                          "): plain over unix socket not yet supported; samples are discarded")
                .size(),
            1u);
}

TEST(SendToAggregatorDeathTest, NoAddressWorkingEndsTheProcess) {
  // The threadsafe style re-runs the test binary for the child, which keeps the already-running
  // threads out of the forked process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  EXPECT_EXIT(
      {
        SteppingClock clock;
        RecordingState state;
        SenderOptions options;
        options.clock = &clock;
        SendToAggregator({dir.Path("a.sock"), "127.0.0.1"}, true, "qv-es-query", MakeChan<Sample>(1),
                         MakeSignal(), state, options);
      },
      ::testing::ExitedWithCode(1), "No valid aggregator URIs");
}

}  // namespace
}  // namespace qv::telemetry
