/*
 * Checks the digest tracker, which counts each sample state it is handed into running totals. On
 * each tick it reports those eight totals and a digest rate as one sample. It flags a sustained
 * flood of new digests and may raise the MySQL digest level for it. It sends a last sample when
 * either of its queues closes. The fixture runs the task on a sampling harness with a hand-off
 * state queue and the API suite's client, so any event the task posts lands on the suite's server,
 * where seen, since and body read it back.
 */
#include "query/track_samples_digests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api_suite.h"
#include "log_capture.h"
#include "sampling_test_support.h"
#include "stats/flags_digest_level.h"

namespace qv::query {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;
using testing::Point;
using testing::Points;
using testing::SamplingHarness;
using State = SampleDigestState;

// The eight totals use the total type letter; the rate and the high-rate flag are gauges.
constexpr char kD = telemetry::kTypeTotal;
constexpr char kG = telemetry::kTypeGauge;

// The eight totals of the agent `agent`, in code order, and the reported rate.
Points totals(const std::string& agent, const std::vector<double>& t, double avg) {
  // Index i of t is the total for state code i. In the first case below, codes 0 and 6 each arrive
  // twice, so t[0] and t[6] are both 2.
  const std::string p = "agents." + agent;
  return {{p + ".samples_sent.tput", {t[0], kD}},        {p + ".samples_failedsend.tput", {t[1], kD}},
          {p + ".samples_audit.tput", {t[2], kD}},       {p + ".samples_important.tput", {t[3], kD}},
          {p + ".samples_ratelimited.tput", {t[4], kD}}, {p + ".samples_dropped.tput", {t[5], kD}},
          {p + ".digests_sent.tput", {t[6], kD}},        {p + ".digests_discarded.tput", {t[7], kD}},
          {p + ".digests.avg_tput", {avg, kG}}};
}

class TrackSamplesDigestsTest : public api::testing::ApiSuite {
 protected:
  // The harness context is copied into the task when it starts, so a test must set fields such as
  // dryRun or agentMetricName before calling this.
  void start(SamplingHarness& h, const DigestRateGuard& guard = {}) {
    h.Start([client = client_, queue = queue_, ticks = h.ticks, ctx = h.ctx, guard] {
      TrackSamplesDigests(client, queue, ticks, ctx, guard);
    });
  }
  void send(const std::vector<std::uint8_t>& codes) {
    for (std::uint8_t c : codes) queue_->Send(static_cast<State>(c));
  }

  // A hand-off queue: a send returns once the task has the state, so it is counted before the next tick.
  std::shared_ptr<SampleDigestStateQueue> queue_ = MakeSampleDigestStateQueue(0);
};

TEST_F(TrackSamplesDigestsTest, EveryStateCountsInARunningTotalAndUnknownOnesOnlyWarn) {
  struct Case {
    std::vector<std::uint8_t> states;
    std::vector<double> expected;
    int warnings;
  };
  // Totals run on across ticks. The second case adds codes 6, 3 and 0 to the first, so t[6], t[3]
  // and t[0] go from 2, 1, 2 to 3, 2, 3. Codes 8 and 255 change nothing and warn once each. The
  // empty third case repeats the second's totals.
  const std::vector<Case> cases = {
      {{0, 0, 3, 6, 6, 1, 7, 2, 4, 5}, {2, 1, 1, 1, 1, 1, 2, 1}, 0},
      {{8, 255, 6, 3, 0}, {3, 1, 1, 2, 1, 1, 3, 1}, 2},
      {{}, {3, 1, 1, 2, 1, 1, 3, 1}, 0},
  };
  SamplingHarness h;
  start(h);
  for (const Case& c : cases) {
    // A fresh capture per case limits the warning count to that case's own states.
    LogCapture logs;
    send(c.states);
    h.clock.Advance(1s);
    EXPECT_EQ(h.TickAndRead(), totals("qv_es_query", c.expected, 0));
    int warned = 0;
    for (const std::string& line : logs.Lines()) {
      if (line.find("Unknown Sample status sent to TrackSamplesDigests 8") != std::string::npos ||
          line.find("Unknown Sample status sent to TrackSamplesDigests 255") != std::string::npos) {
        ++warned;
      }
    }
    EXPECT_EQ(warned, c.warnings);
  }
  queue_->Close();
  EXPECT_TRUE(h.WaitDone());
}

TEST_F(TrackSamplesDigestsTest, ADryRunCountsButSendsNothing) {
  LogCapture logs;
  SamplingHarness h;
  h.ctx.dryRun = true;
  start(h);
  send({0, 0, 6});
  h.Tick();
  send({6});
  h.Tick();
  queue_->Close();
  ASSERT_TRUE(h.WaitDone());
  EXPECT_EQ(h.stats->Len(), 0u);
  std::vector<std::string> dry;
  for (const std::string& line : logs.Lines()) {
    if (line.find("dry run, sample not sent: ") != std::string::npos) dry.push_back(line);
  }
  ASSERT_EQ(dry.size(), 3u) << "two ticks and the last partial second";
  // By the second tick the totals hold codes 0, 0, 6 and 6, so both samples_sent and digests_sent
  // read 2, showing that a dry run still counts.
  EXPECT_NE(dry[1].find("agents.qv_es_query.digests_sent.tput=2 d"), std::string::npos) << dry[1];
  EXPECT_NE(dry[1].find("agents.qv_es_query.samples_sent.tput=2 d"), std::string::npos) << dry[1];
}

// 20 new digests in one second of every 90-second bucket, against the default threshold of 10: the
// reported rate is held at 9 until the fifth bucket declares it high.
TEST_F(TrackSamplesDigestsTest, ASustainedDigestFloodRaisesTheLevelOnlyWhereThereIsOne) {
  struct Case {
    const char* name;
    std::string agent;
    bool autolimit;
    bool levelAtTop;
    int eventStatus;  // the service's answer to the event
    bool raised;      // the level went up, so the detector starts afresh
  };
  const std::vector<Case> cases = {
      {"this agent has no digest level", "qv_es_query", true, false, 200, false},
      {"mysql level raised", "qv_mysql_query", true, false, 200, true},
      {"mysql level raised, event refused", "qv_mysql_query", true, false, 503, true},
      {"mysql level already at the top", "qv_mysql_query", true, true, 200, false},
      {"autolimit off", "qv_mysql_query", false, false, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The MySQL level is shared by all cases, so each starts from a reset. A single Increase
    // already puts it at the top, which reads as level 1 below.
    stats::MysqlLevel().Reset();
    if (c.levelAtTop) {
      ASSERT_TRUE(stats::MysqlLevel().Increase());
    }
    if (c.eventStatus != 200) server_->Routes({{"/v2/events", {{"status", c.eventStatus}}}});
    const std::size_t before = seen();
    LogCapture logs;

    SamplingHarness h;
    h.ctx.agentMetricName = c.agent;
    DigestRateGuard guard;
    guard.autolimit = c.autolimit;
    start(h, guard);
    const std::string avg = "agents." + c.agent + ".digests.avg_tput";
    const std::string high = "agents." + c.agent + ".digests.high_rate";
    // The clock reads the start plus 1, 91, 181, 271 and 361 s, one time per bucket. With 20
    // digests in each, the rate shows 0 at first, then 9 while held below the threshold, then 20
    // with high_rate set in the fifth bucket. That bucket's time of start plus 361 is the event's
    // start.
    const double reported[] = {0, 9, 9, 9, 20};
    for (int bucket = 0; bucket < 5; ++bucket) {
      h.clock.Advance(bucket == 0 ? 1s : 90s);
      send(std::vector<std::uint8_t>(20, 6));
      Points got = h.TickAndRead();
      EXPECT_EQ(got[avg], (Point{reported[bucket], kG})) << "bucket " << bucket;
      EXPECT_EQ(got.count(high), bucket == 4 ? 1u : 0u) << "bucket " << bucket;
      if (bucket == 4) {
        EXPECT_EQ(got[high], (Point{1, kG}));
      }
    }
    // The next second: a raised level started the detector afresh; otherwise the rate stays high.
    h.clock.Advance(1s);
    Points next = h.TickAndRead();
    EXPECT_EQ(next[avg], (Point{c.raised ? 0.0 : 20.0, kG}));
    EXPECT_EQ(next.count(high), c.raised ? 0u : 1u);
    EXPECT_EQ(stats::MysqlLevel().Level(), c.raised || c.levelAtTop ? 1 : 0);

    const std::vector<json> requests = since(before);
    // Only a raise posts an event, and it posts whether the service accepts it or answers 503. In
    // the 503 case the warning and the message are also logged.
    ASSERT_EQ(requests.size(), c.raised ? 1u : 0u);
    const std::string message =
        "High distinct query rate detected at ~20.0 new queries / sec. The digest level has been increased "
        "in "
        "the agent to limit the number of distinct queries. Please contact Quorvane for support.";
    if (c.raised) {
      EXPECT_EQ(requests[0]["path"], "/v2/events");
      json sent = body(requests[0]);
      EXPECT_EQ(sent["uuid"].get<std::string>().size(), 32u);
      // The uuid differs per event, so only its 32-character length is checked.
      sent.erase("uuid");
      EXPECT_EQ(sent, json({{"start", testing::kStart + 361},
                            {"host", SamplingHarness::kHost},
                            {"type", "High Distinct Query Rate"},
                            {"group", "system"},
                            {"metric", avg},
                            {"duration", 0.0},
                            {"level", "warn"},
                            {"score", 0.0},
                            {"digest", "0"},
                            {"message", message},
                            {"meta", ""}}));
    }
    bool warned = false;
    bool messageLogged = false;
    for (const std::string& line : logs.Lines()) {
      warned |= line.find("Failed to send high distinct query rate event: HTTP Status Code: 503") !=
                std::string::npos;
      messageLogged |= line.find(message) != std::string::npos;
    }
    EXPECT_EQ(warned, c.eventStatus != 200);
    EXPECT_EQ(messageLogged, c.eventStatus != 200);

    queue_->Close();
    EXPECT_TRUE(h.WaitDone());
    // The previous queue was closed to end the task, so the next case needs a fresh one, and the
    // server goes back to its default routes.
    queue_ = MakeSampleDigestStateQueue(0);
    server_->Routes(json::object());
  }
  stats::MysqlLevel().Reset();
}

// Whichever queue ends the task, the counts since the last tick leave with it.
TEST_F(TrackSamplesDigestsTest, EndsWithTheLastPartialSecond) {
  // Codes 0 and 6 are sent and no tick is served, so the only sample is the final one, carrying
  // one sent sample and one sent digest.
  for (const bool byTicks : {false, true}) {
    SCOPED_TRACE(byTicks ? "ticks closed" : "states closed");
    queue_ = MakeSampleDigestStateQueue(0);
    SamplingHarness h;
    start(h);
    send({0, 6});
    if (byTicks) {
      h.ticks->Close();
    } else {
      queue_->Close();
    }
    ASSERT_TRUE(h.WaitDone());
    std::optional<telemetry::Sample> last = h.stats->TryRecv();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->Points.at("agents.qv_es_query.samples_sent.tput").Value, 1);
    EXPECT_EQ(last->Points.at("agents.qv_es_query.digests_sent.tput").Value, 1);
  }
}

}  // namespace
}  // namespace qv::query
