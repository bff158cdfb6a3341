/*
 * Tests SampleStats and the RunSampleStats wrapper. StatsTask runs SampleStats on its own thread.
 * Feed hands it one event at a time. States and Samples first call Sync, then drain their queues
 * with TryRecv, which stops at the first empty read. Each event's outcome shows as a sequence of
 * SampleDigestState values. RunSampleStatsTest drives the wrapper with a fake clock and ticker
 * against the API suite's server, and checks the digest requests, the query-log row, and the
 * shutdown state.
 */
#include "query/sample_stats.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_suite.h"
#include "base/task.h"
#include "query/audit_filter.h"
#include "query/log_capture.h"
#include "query/recording_state.h"
#include "query/test_event.h"
#include "telemetry/ticker.h"

namespace qv::query {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::kMinuteStart;
using testing::RecordingState;
using testing::TestEvent;
using S = SampleDigestState;

// An event that also offers a plan and handler-private data.
class PlannedEvent final : public TestEvent, public QueryEventWithPlan, public QueryEventInternal {
 public:
  // Returned as they stand by Plan and Internal.
  std::string plan;
  std::map<std::string, std::string> internal;
  std::string Plan() const override { return plan; }
  std::map<std::string, std::string> Internal() const override { return internal; }
};

// The sampling task on its own thread, fed through real queues: a hand-off event queue (Sync hands over
// a blacklisted event, after which everything before it has been handled), a real digest queue whose
// sender gets no tick (so its buffer fills), and the state and samples queues read by the test.
class StatsTask {
 public:
  struct Setup {
    int digestQueueSize = 100;
    bool withSamples = true;
    bool withStates = true;
    // The tests drain samples only after feeding a case, so a lower capacity makes the later sends
    // fail.
    std::size_t samplesCapacity = 102;
    std::function<void(SampleStatsOptions&)> options = nullptr;
  };

  explicit StatsTask(Setup setup) : clock_(At(kMinuteStart)) {
    auto dq = NewDigestQueue(
        setup.digestQueueSize, 1000, kObfuscateRaw, [](std::span<const QueryRecord>) { return Error(); },
        dqTicks_);
    EXPECT_TRUE(dq.ok());
    digests_ = dq.value;
    if (setup.withSamples)
      samples_ = MakeChan<std::shared_ptr<const api::QuerySample>>(setup.samplesCapacity);
    if (setup.withStates) states_ = MakeChan<SampleDigestState>(1000);
    // hostId shows up as each sample's Host. The seeded uniform source makes every random choice
    // the same on every run.
    options_.hostId = 5;
    options_.clock = &clock_;
    options_.uniform = SeededUniform(1);
    // The hook runs after the defaults are set, so a case can override any of them.
    if (setup.options) setup.options(options_);
    // The task starts last, because it reads every member set above.
    done_ = Go("SampleStats", [this] { SampleStats(*events_, digests_, samples_, states_, options_); });
  }
  // The task is waited on before dqTicks_ closes, and the digest queue is waited on last. A test
  // that has already closed events is left as it is.
  ~StatsTask() {
    if (!events_->Closed()) events_->Close();
    EXPECT_TRUE(done_->WaitFor(RecordingState::kWait));
    dqTicks_->Close();
    EXPECT_TRUE(digests_->Done()->WaitFor(RecordingState::kWait));
  }

  void Feed(const std::shared_ptr<TestEvent>& e) { events_->Send(e); }
  void Feed(std::function<void(TestEvent&)> edit) {
    auto e = std::make_shared<TestEvent>();
    // The fake clock's time is set before edit runs, so a case can still override it.
    e->timestamp = clock_.Now();
    edit(*e);
    Feed(e);
  }
  void Sync() {
    auto e = std::make_shared<TestEvent>();
    e->blacklisted = true;
    events_->Send(e);
  }
  std::vector<SampleDigestState> States() {
    Sync();
    std::vector<SampleDigestState> out;
    while (auto s = states_->TryRecv()) out.push_back(*s);
    return out;
  }
  std::vector<std::shared_ptr<const api::QuerySample>> Samples() {
    Sync();
    std::vector<std::shared_ptr<const api::QuerySample>> out;
    while (auto s = samples_->TryRecv()) out.push_back(*s);
    return out;
  }

  FakeClock clock_;
  SampleStatsOptions options_;
  // Capacity 0 makes each Send a hand-off, which is what lets Sync order the events.
  std::shared_ptr<QueryEventChan> events_ = MakeChan<std::shared_ptr<QueryEvent>>(0);
  std::shared_ptr<DigestTickChan> dqTicks_ = MakeChan<Clock::WallTime>(1);
  std::shared_ptr<DigestQueue> digests_;
  std::shared_ptr<QuerySampleChan> samples_;
  std::shared_ptr<SampleDigestStateQueue> states_;
  std::shared_ptr<Signal> done_;
};

// The query ID is set first, so more can read it or override it.
std::function<void(TestEvent&)> WithId(std::uint64_t id, std::function<void(TestEvent&)> more = nullptr) {
  return [id, more](TestEvent& e) {
    e.query_id = id;
    if (more) more(e);
  };
}

TEST(SampleStatsTest, OutcomeStatesPerEvent) {
  struct Case {
    std::string name;
    std::vector<std::function<void(TestEvent&)>> events;
    std::vector<SampleDigestState> want;
    std::size_t samples = 0;
    StatsTask::Setup setup = {};
  };
  // The family follows the query ID and not the digest: the same ID sent twice is dropped the
  // second time. With a digest queue of size 1, the second digest is discarded, yet its sample is
  // still sent. Query ID 0 is marked important but sends no sample. A samples queue of capacity 1
  // fills, because the test reads it only at the end. Without a samples queue, no state is
  // reported at all.
  const std::vector<Case> cases = {
      {"a new family's first event: digest queued (counted once delivered), sample sent",
       {WithId(1, [](TestEvent& e) { e.digest = "GET /i/_search"; })},
       {S::kSampleSent},
       1},
      {"a known digest is not sent again; the family is not sampled again within the interval",
       {WithId(1, [](TestEvent& e) { e.digest = "d1"; }), WithId(1, [](TestEvent& e) { e.digest = "d1"; })},
       {S::kSampleSent, S::kDrop},
       1},
      {"a full digest queue discards the digest",
       {WithId(1, [](TestEvent& e) { e.digest = "d1"; }), WithId(2, [](TestEvent& e) { e.digest = "d2"; })},
       {S::kSampleSent, S::kDigestDiscarded, S::kSampleSent},
       2,
       {.digestQueueSize = 1}},
      {"blacklisted events are neither queued nor sampled",
       {WithId(1,
               [](TestEvent& e) {
                 e.digest = "d1";
                 e.blacklisted = true;
               })},
       {}},
      {"an ineligible action is dropped",
       {WithId(1, [](TestEvent& e) { e.action = "Query"; })},
       {S::kDrop}},
      {"a long-running query is important",
       {WithId(1, [](TestEvent& e) { e.duration = 2s; })},
       {S::kImportant, S::kSampleSent},
       1},
      {"an audited query: important, audit, sent",
       {WithId(1, [](TestEvent& e) { e.text = "SELECT secret FROM t"; })},
       {S::kImportant, S::kAudit, S::kSampleSent},
       1,
       {.options =
            [](SampleStatsOptions& o) {
              // The filter matches "secret" in the text, which adds kAudit after kImportant.
              auto audit = AuditFilter::New("secret");
              o.configured.extra.push_back(std::move(audit.value));
            }}},
      {"the second important sample of a minute over a limit of 1 is rate-limited and dropped",
       {WithId(1, [](TestEvent& e) { e.duration = 2s; }), WithId(2, [](TestEvent& e) { e.duration = 2s; })},
       {S::kImportant, S::kSampleSent, S::kImportant, S::kRateLimited, S::kDrop},
       1,
       {.options = [](SampleStatsOptions& o) { o.chain.sample_rate_limit = 1; }}},
      {"no sample for query ID 0, though the verdict asks for one",
       {WithId(0, [](TestEvent& e) { e.duration = 2s; })},
       {S::kImportant}},
      {"a full samples queue: failed send",
       {WithId(1), WithId(2)},
       {S::kSampleSent, S::kSampleFailedSend},
       1,
       {.samplesCapacity = 1}},
      {"dry-run queues no digest",
       {WithId(1, [](TestEvent& e) { e.digest = "d1"; })},
       {S::kSampleSent},
       1,
       {.options = [](SampleStatsOptions& o) { o.dryRun = true; }}},
      {"without a samples queue no verdict is reported",
       {WithId(1,
               [](TestEvent& e) {
                 e.digest = "d1";
                 e.duration = 2s;
               })},
       {},
       0,
       {.withSamples = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh task for each case keeps known digests and rate limits from carrying over into the
    // next case.
    StatsTask task(c.setup);
    for (const auto& edit : c.events) task.Feed(edit);
    EXPECT_EQ(task.States(), c.want);
    // samples_ is null when withSamples is false.
    if (task.samples_) {
      EXPECT_EQ(task.Samples().size(), c.samples);
    }
  }
}

TEST(SampleStatsTest, WithoutAStateQueueNothingWaits) {
  StatsTask task({.withStates = false});
  // Three IDs are three families, so all three are sampled even though they share one digest.
  for (std::uint64_t id = 1; id <= 3; ++id) task.Feed(WithId(id, [](TestEvent& e) { e.digest = "d"; }));
  EXPECT_EQ(task.Samples().size(), 3u);
}

TEST(SampleStatsTest, SampleCarriesTheEventAndIsCutToItsLimit) {
  StatsTask task({});
  auto e = std::make_shared<PlannedEvent>();
  e->query_id = 0xabc;
  e->database = "shop";
  e->user = "ann";
  e->origin = "10.0.0.9:5000";
  e->application_name = "billing";
  // 700 ms past the minute start: Ts keeps whole seconds only, so it equals kMinuteStart.
  e->timestamp = At(kMinuteStart, 700'000'000);
  e->duration = 1500ms;  // long-running: important
  e->error = "E7";
  e->warnings = 2;
  e->text = std::string(5000, 'x');
  e->text_empty_reason = "none";
  e->connection_id = "c-17";
  e->plan = "{\"plan\":1}";
  // Bytes 0 and 1 must come through unchanged in Internal.
  e->internal = {{"k", std::string("\0\1", 2)}};
  task.Feed(e);
  std::vector<std::shared_ptr<const api::QuerySample>> got = task.Samples();
  ASSERT_EQ(got.size(), 1u);
  const api::QuerySample& s = *got[0];
  EXPECT_EQ(s.Query, 0xabcu);
  EXPECT_EQ(s.Database, "shop");
  EXPECT_EQ(s.User, "ann");
  EXPECT_EQ(s.Origin, "10.0.0.9:5000");
  EXPECT_EQ(s.ApplicationName, "billing");
  EXPECT_EQ(s.Host, 5u);
  EXPECT_EQ(s.Ts, static_cast<std::uint32_t>(kMinuteStart));
  // 1500 ms is reported as 1.5 seconds.
  EXPECT_DOUBLE_EQ(s.Latency, 1.5);
  EXPECT_EQ(s.SampleError, "E7");
  EXPECT_EQ(s.SampleWarnings, 2u);
  EXPECT_EQ(s.Text.size(), 5000u) << "an important text is kept up to 16384 bytes";
  EXPECT_FALSE(s.Truncated);
  EXPECT_EQ(s.TextEmptyReason, "none");
  EXPECT_EQ(s.ConnectionId, "c-17");
  EXPECT_EQ(s.Plan, api::AnyValue::String("{\"plan\":1}"));
  EXPECT_EQ(s.Internal, e->internal);

  // The same text in an ordinary sample is cut to 4096 bytes; an empty plan stays absent.
  testing::LogCapture logs;
  auto plain = std::make_shared<PlannedEvent>();
  plain->query_id = 0xdef;
  plain->text = std::string(5000, 'y');
  task.Feed(plain);
  got = task.Samples();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Text, std::string(4096, 'y'));
  EXPECT_TRUE(got[0]->Truncated);
  EXPECT_TRUE(got[0]->Plan.IsNil());
  EXPECT_TRUE(got[0]->Internal.empty());
  std::string all;
  for (const std::string& l : logs.Lines()) all += l;
  // The query ID appears as 16 hex digits.
  EXPECT_NE(all.find("Sample text for query 0000000000000def/query is too long, truncating sample."),
            std::string::npos)
      << all;

  // An important text beyond its own limit is cut too.
  auto huge = std::make_shared<TestEvent>();
  huge->query_id = 0x123;
  // 3 s makes it important, yet its 20000 bytes still go over the 16384-byte limit.
  huge->duration = 3s;
  huge->text = std::string(20000, 'z');
  task.Feed(huge);
  got = task.Samples();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Text.size(), 16384u);
  EXPECT_TRUE(got[0]->Truncated);
}

// The run sequence's wrapper against the HTTPS API server: the digest goes out on the next tick, the
// query log gets its row, and the task leaves everything closed when its input ends.
class RunSampleStatsTest : public api::testing::ApiSuite {};

// Takes every state waiting on `q` and counts those equal to `want`.
int countStates(SampleDigestStateQueue& q, SampleDigestState want) {
  int n = 0;
  while (std::optional<SampleDigestState> s = q.TryRecv()) n += *s == want ? 1 : 0;
  return n;
}

TEST_F(RunSampleStatsTest, DigestsReachTheServiceAndTheQueryLog) {
  api::testing::TempDir dir;
  auto log = QueryLog::Open(dir.path() + "/queries.csv", 0);
  ASSERT_TRUE(log.ok());
  FakeClock clock(At(kMinuteStart));
  // The ticker runs on the fake clock, so only clock.Advance makes it fire.
  std::shared_ptr<telemetry::Ticker> ticker = telemetry::Ticker::New(1s, -1ns, clock);
  // Waits until the ticker has set its timer, so that the next Advance triggers a tick.
  clock.BlockUntilTimers(1);
  std::map<std::string, std::shared_ptr<RecordingState>> states = {
      {kSampleStatsComponent, std::make_shared<RecordingState>()},
      {kSendDigestsComponent, std::make_shared<RecordingState>()}};
  DigestQueueOptions dq;
  dq.apiClient = QueriesBulkCreate(client_);
  // Each component checks in under its name and gets its RecordingState, so the test can wait on
  // that component's reports.
  dq.checkin = [&](const std::string& name) {
    states.at(name)->Register(name);
    return states.at(name);
  };
  SampleStatsOptions options;
  options.queryLog = log.value;
  options.clock = &clock;
  auto events = MakeChan<std::shared_ptr<QueryEvent>>(0);
  auto samples = MakeChan<std::shared_ptr<const api::QuerySample>>(102);
  auto dropped = MakeChan<SampleDigestState>(500);
  auto quit = MakeSignal();
  // The count of requests the server has seen so far, so that since(before) returns only this
  // test's requests.
  const std::size_t before = seen();
  std::shared_ptr<Signal> done =
      Go("SampleStats", [&] { RunSampleStats(ticker, dq, *events, samples, dropped, quit, options); });

  auto e = std::make_shared<TestEvent>();
  e->query_id = 4242;
  e->digest = "GET /orders/_search";
  e->text = "GET /orders/_search {\"q\":1}";
  events->Send(e);
  // Once a second event is taken from the hand-off queue, the first was handled (its digest queued).
  auto sync = std::make_shared<TestEvent>();
  sync->blacklisted = true;
  events->Send(sync);
  EXPECT_TRUE(ticker->IsSubscribed(kDigestQueueSubscriber));
  // Waits for the sender's first report, then for its second, which comes after one tick.
  ASSERT_TRUE(states.at(kSendDigestsComponent)->WaitFor(1));
  clock.Advance(1s);
  ASSERT_TRUE(states.at(kSendDigestsComponent)->WaitFor(2)) << "no send reported";
  // The kDigestSent state is sent on dropped only after the service has taken the digest.
  EXPECT_EQ(countStates(*dropped, S::kDigestSent), 1) << "counted once the service took it";
  const std::vector<nlohmann::json> reqs = since(before);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/v2/queries");
  const nlohmann::json sent = body(reqs[0]);
  ASSERT_EQ(sent.size(), 1u);
  // The query ID is sent as a decimal string.
  EXPECT_EQ(sent[0]["id"], "4242");
  EXPECT_EQ(sent[0]["digest"], "GET /orders/_search");

  // A family first seen just before the input ends still reaches the service, and is counted, before
  // the task ends: the sender's last pass comes at the next tick.
  auto last = std::make_shared<TestEvent>();
  last->query_id = 4343;
  last->digest = "GET /users/_search";
  events->Send(last);
  events->Close();
  // The clock keeps advancing, up to 50 times with 20 ms waits, so the ticker keeps firing until
  // the sender's last pass delivers "4343" and the task ends.
  for (int i = 0; i < 50 && !done->WaitFor(20ms); ++i) clock.Advance(1s);
  ASSERT_TRUE(done->Closed());
  EXPECT_EQ(countStates(*dropped, S::kDigestSent), 1);
  const std::vector<nlohmann::json> after = since(before + 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(body(after[0])[0]["id"], "4343");
  // After the task ends, quit is closed, the digest queue has unsubscribed from the ticker, and
  // the component has reported that it exited.
  EXPECT_TRUE(quit->Closed());
  EXPECT_FALSE(ticker->IsSubscribed(kDigestQueueSubscriber));
  EXPECT_EQ(states.at(kSampleStatsComponent)->Get(), kStateExited);
  // The log is closed before the file is read, so the read sees the row that was written.
  log.value->Close();
  const std::string csv = api::testing::ReadFile(dir.path() + "/queries.csv");
  // Inside the quoted text field, each quote of the query text is doubled, as CSV quoting does.
  EXPECT_NE(csv.find(",4242,GET /orders/_search,\"GET /orders/_search {\"\"q\"\":1}\"\n"), std::string::npos)
      << csv;
  ticker->Stop();
}

}  // namespace
}  // namespace qv::query
