#include "query/process_tags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/api_suite.h"
#include "base/select.h"
#include "base/task.h"
#include "query/log_capture.h"
#include "query/recording_state.h"
#include "telemetry/ticker.h"

namespace qv::query {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using telemetry::Sample;
using testing::LogCapture;
using testing::RecordingState;

constexpr auto kWait = RecordingState::kWait;  // a bound for waits that must end
constexpr std::uint64_t kHost = 4242;
constexpr std::int64_t kSlots = 10000;
const std::string kPrefix = "agents.qv_es_query.querytag.";

// Records every batch it is told about. Called by the task; read by the test.
class RecordingReporter final : public ResultReporter {
 public:
  void Report(const std::vector<api::Query>& queries) override {
    std::lock_guard lock(mu_);
    batches_.push_back(queries);
  }
  std::vector<std::vector<api::Query>> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<api::Query>> batches_;
};

// The points of a sample by suffix; every point must be a gauge under the agent's query-tag prefix.
std::map<std::string, double> PointsOf(const Sample& s) {
  std::map<std::string, double> out;
  for (const auto& [name, p] : s.Points) {
    EXPECT_EQ(name.rfind(kPrefix, 0), 0u) << name;
    EXPECT_EQ(p.Type, telemetry::kTypeGauge) << name;
    out[name.substr(kPrefix.size())] = p.Value;
  }
  return out;
}

std::optional<Sample> RecvFor(telemetry::SampleQueue& q) {
  std::optional<Sample> got;
  Select().Recv(q, [&](std::optional<Sample> s) { got = std::move(s); }).Timeout(kWait).Run();
  return got;
}

::testing::AssertionResult Logged(const LogCapture& log, const std::string& text) {
  std::string all;
  for (const std::string& l : log.Lines()) {
    if (l.find(text) != l.npos) return ::testing::AssertionSuccess();
    all += l;
  }
  return ::testing::AssertionFailure() << "not logged: " << text << "\nlog:\n" << all;
}

// A processor on a fake clock, driven tick by tick on the test's thread; requests go to the suite's
// HTTPS API server (or to a server of the test's own).
class ProcessTagsTest : public api::testing::ApiSuite {
 protected:
  void SetUp() override {
    ApiSuite::SetUp();
    before_ = seen();
  }

  std::unique_ptr<TagProcessor> Make(std::shared_ptr<api::Client> client, bool dryRun = false, double u = 0.5,
                                     std::int64_t slots = kSlots) {
    ProcessTagsOptions o;
    o.hostId = kHost;
    o.dryRun = dryRun;
    o.maxTagSlots = slots;
    o.clock = &clock_;
    o.uniform = [u] { return u; };
    auto made = TagProcessor::New(std::move(client), reporter_, "QV-ES-Query", stats_, o);
    EXPECT_TRUE(made.ok()) << made.err.Message();
    return std::move(made.value);
  }

  // Advances the clock by `d` and ticks; the points of the sample the tick produced (empty: none).
  std::map<std::string, double> TickAfter(TagProcessor& p, std::chrono::nanoseconds d = 1s) {
    clock_.Advance(d);
    p.Tick(clock_.Now());
    std::optional<Sample> s = stats_->TryRecv();
    if (!s) return {};
    EXPECT_EQ(s->Host, kHost);
    EXPECT_EQ(s->Timestamp.Unix(),
              std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
    return PointsOf(*s);
  }
  // Ticks at the first whole second after the next send is due.
  std::map<std::string, double> TickWhenDue(TagProcessor& p) {
    return TickAfter(p, p.NextSend() - clock_.Now() + 1s);
  }

  // The bodies of the requests made since the test began, each checked to be a PUT of /queries.
  std::vector<json> Sent() const {
    std::vector<json> out;
    for (const json& r : since(before_)) {
      EXPECT_EQ(r["method"], "PUT");
      EXPECT_EQ(r["path"], "/v2/queries");
      out.push_back(body(r));
    }
    return out;
  }

  FakeClock clock_;
  std::shared_ptr<telemetry::SampleQueue> stats_ = MakeChan<Sample>(telemetry::kSampleQueueCapacity);
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  std::size_t before_ = 0;
};

TEST_F(ProcessTagsTest, ABatchHasOneRecordPerIdWithEachKeysValuesAndNoRepeats) {
  auto p = Make(client_);
  p->Add({7, "db", "logs"});
  EXPECT_EQ(TickAfter(*p), (std::map<std::string, double>{{"sketch.never_seen.tput", 1}}));

  // The repeat is counted in its own second; ID 0 is pending but never sent.
  for (const QueryTag& t : std::vector<QueryTag>{{7, "db", "logs"},
                                                 {7, "user", "alice"},
                                                 {9, "tag", "a"},
                                                 {7, "tag", "x"},
                                                 {7, "tag", "y"},
                                                 {0, "db", "z"}}) {
    p->Add(t);
  }
  EXPECT_EQ(TickAfter(*p), (std::map<std::string, double>{{"sketch.definitely_seen.tput", 1},
                                                          {"sketch.never_seen.tput", 5}}));
  EXPECT_EQ(p->Pending(), 6u);

  EXPECT_EQ(TickWhenDue(*p), (std::map<std::string, double>{{"new.tput", 6}}));
  ASSERT_TRUE(p->LastRequest()->WaitFor(kWait));
  EXPECT_EQ(p->Pending(), 0u);
  ASSERT_EQ(reporter_->Batches().size(), 1u);
  EXPECT_EQ(reporter_->Batches()[0].size(), 2u);

  const std::vector<json> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  json records = sent[0];
  ASSERT_TRUE(records.is_array());
  std::sort(records.begin(), records.end(), [](const json& a, const json& b) { return a["id"] < b["id"]; });
  const json want = json::parse(R"([
    {"id": "7", "created": 0, "type": "", "digest": "",
     "tags": {"db": ["logs"], "user": ["alice"], "tag": ["x", "y"]}},
    {"id": "9", "created": 0, "type": "", "digest": "", "tags": {"tag": ["a"]}}])");
  EXPECT_EQ(records, want);

  // What was sent is remembered.
  p->Add({7, "tag", "y"});
  EXPECT_EQ(TickAfter(*p), (std::map<std::string, double>{{"sketch.definitely_seen.tput", 1}}));
  EXPECT_EQ(p->Pending(), 0u);
}

// Nothing goes before a minute has passed since the start, however much arrives; then a send is due
// 54 to 66 seconds after the previous one, by the draw.
TEST_F(ProcessTagsTest, TheFirstSendWaitsAMinuteAndLaterOnesADrawnInterval) {
  struct Case {
    double u;
    int firstSecond;  // the first whole second after the previous send that finds the batch due
  };
  for (const Case c : {Case{0.0, 55}, Case{0.5, 61}, Case{0.999, 66}}) {
    SCOPED_TRACE(c.u);
    reporter_ = std::make_shared<RecordingReporter>();
    auto p = Make(nullptr, false, c.u);
    for (int second = 1; second <= 61; ++second) {
      for (std::uint64_t id = 1; id <= 20; ++id) p->Add({id + 1000 * second, "db", "d"});
      const std::map<std::string, double> points = TickAfter(*p);
      ASSERT_EQ(reporter_->Batches().size(), second == 61 ? 1u : 0u) << second;
      EXPECT_EQ(points.count("new.tput"), second == 61 ? 1u : 0u) << second;
    }
    EXPECT_EQ(reporter_->Batches()[0].size(), kInitialTagBatchLimit);

    p->Add({1, "db", "again"});
    int sentAt = 0;
    for (int second = 1; second <= 70 && sentAt == 0; ++second) {
      TickAfter(*p);
      if (reporter_->Batches().size() == 2) sentAt = second;
    }
    EXPECT_EQ(sentAt, c.firstSecond);
  }
}

// The dry run builds, reports and empties batches without a request. The limit holds 300 records at
// first and 45 more after each send, up to 3000.
TEST_F(ProcessTagsTest, TheBatchLimitDiscardsTheRestAndGrowsWithEachSend) {
  auto p = Make(client_, /*dryRun=*/true, 0.5, /*slots=*/1000000);
  std::uint64_t id = 0;
  auto offer = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p->Add({++id, "user", "u"});
  };
  offer(kInitialTagBatchLimit + 1);
  EXPECT_EQ(TickAfter(*p),
            (std::map<std::string, double>{{"sketch.never_seen.tput", 300}, {"discarded.tput", 1}}));
  offer(5);
  EXPECT_EQ(TickAfter(*p), (std::map<std::string, double>{{"discarded.tput", 5}}));

  for (std::size_t send = 1; send <= 61; ++send) {
    const std::map<std::string, double> points = TickWhenDue(*p);
    EXPECT_EQ(points.at("new.tput"), send == 1 ? 300 : 1) << send;
    EXPECT_EQ(p->Pending(), 0u);
    EXPECT_EQ(p->BatchLimit(), std::min<std::size_t>(300 + 45 * send, 3000)) << send;
    offer(1);
  }
  EXPECT_EQ(reporter_->Batches().size(), 61u);
  EXPECT_EQ(reporter_->Batches()[0].size(), 300u);

  offer(kMaxTagBatchLimit);
  EXPECT_EQ(p->Pending(), kMaxTagBatchLimit);
  EXPECT_EQ(TickAfter(*p).at("discarded.tput"), 1);
  EXPECT_TRUE(Sent().empty());
}

// A failed or refused request is logged and not retried; its tags stay remembered.
TEST_F(ProcessTagsTest, AFailedRequestIsLoggedAndItsTagsAreNotSentAgain) {
  struct Case {
    int status;
    std::string warning;
  };
  for (const Case& c : {Case{500, "can't update tags: HTTP Status Code: 500"},
                        Case{201, "can't update tags: HTTP 201 Created"}}) {
    SCOPED_TRACE(c.status);
    LogCapture log;
    server_->Routes({{"PUT /v2/queries", {{"status", c.status}, {"body", {{"error", "no"}}}}}});
    before_ = seen();
    auto p = Make(client_);
    const auto id = static_cast<std::uint64_t>(c.status);
    p->Add({id, "db", "x"});
    TickWhenDue(*p);
    ASSERT_TRUE(p->LastRequest()->WaitFor(kWait));
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_TRUE(Logged(log, c.warning));

    p->Add({id, "db", "x"});
    EXPECT_EQ(TickWhenDue(*p), (std::map<std::string, double>{{"sketch.definitely_seen.tput", 1}}));
    EXPECT_EQ(Sent().size(), 1u);
  }
}

// While a request hangs every due tick records the wait and sends nothing, and the pending table stops
// at the limit; once the request has ended (here failed) the next tick sends.
TEST_F(ProcessTagsTest, AHangingRequestHoldsBackTheNextBatch) {
  std::shared_ptr<Signal> headRead = MakeSignal();
  std::shared_ptr<Signal> release = MakeSignal();
  std::atomic<int> connections{0};
  api::testing::RawServer stalling([&](int fd) {
    const int n = ++connections;
    const std::string head = api::testing::ReadHead(fd);
    const auto at = head.find("Content-Length: ");
    if (at != head.npos) api::testing::ReadExactly(fd, std::stoul(head.substr(at + 16)));
    if (n == 1) {
      headRead->Close();
      release->Wait();
      ::shutdown(fd, SHUT_RDWR);  // the first request gets no answer at all
      return;
    }
    api::testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  LogCapture log;
  auto p = Make(api::NewClient("http://" + stalling.addr(), "tok"));

  p->Add({1, "db", "a"});
  TickWhenDue(*p);
  ASSERT_TRUE(headRead->WaitFor(kWait));
  for (std::uint64_t id = 100; id < 500; ++id) p->Add({id, "db", "b"});
  EXPECT_EQ(p->Pending(), kInitialTagBatchLimit + kTagBatchLimitStep);
  EXPECT_EQ(TickWhenDue(*p),
            (std::map<std::string, double>{
                {"send_wait.tput", 1}, {"sketch.never_seen.tput", 345}, {"discarded.tput", 55}}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(TickAfter(*p), (std::map<std::string, double>{{"send_wait.tput", 1}}));
  }
  EXPECT_EQ(reporter_->Batches().size(), 1u);
  EXPECT_EQ(p->Pending(), 345u);

  release->Close();
  ASSERT_TRUE(p->LastRequest()->WaitFor(kWait));
  EXPECT_TRUE(Logged(log, "can't update tags: "));
  EXPECT_EQ(TickAfter(*p), (std::map<std::string, double>{{"new.tput", 345}}));
  ASSERT_TRUE(p->LastRequest()->WaitFor(kWait));
  ASSERT_EQ(reporter_->Batches().size(), 2u);
  EXPECT_EQ(reporter_->Batches()[1].size(), 345u);
  EXPECT_EQ(connections.load(), 2);
  EXPECT_FALSE(Logged(log, "can't update tags: HTTP"));
}

// The task as the run sequence starts it, on a ticker of the fake clock: it serves both queues, sends
// when due, and leaves the ticker and its check-in when either queue closes.
TEST(ProcessTagsTask, ServesBothQueuesAndEndsWhenEitherCloses) {
  for (const bool closeTags : {true, false}) {
    SCOPED_TRACE(closeTags ? "tag queue closed" : "ticker stopped");
    FakeClock clock;
    std::shared_ptr<telemetry::Ticker> ticker = telemetry::Ticker::New(1s, -1ns, clock);
    clock.BlockUntilTimers(1);
    auto tags = MakeChan<QueryTag>(0);  // a hand-off: a send returns once the task has taken the tag
    auto stats = MakeChan<Sample>(telemetry::kSampleQueueCapacity);
    auto reporter = std::make_shared<RecordingReporter>();
    auto state = std::make_shared<RecordingState>();
    ProcessTagsOptions o;
    o.clock = &clock;
    o.maxTagSlots = kSlots;
    std::shared_ptr<Signal> done = Go("ProcessTags", [&] {
      RunProcessTags(
          *ticker,
          [&](const std::string& name) {
            state->Register(name);
            return state;
          },
          *tags, nullptr, reporter, "qv-es-query", stats, o);
    });
    ASSERT_TRUE(state->WaitFor(1));
    EXPECT_EQ(state->Name(), kProcessTagsComponent);
    tags->Send({1, "db", "a"});
    tags->Send({1, "db", "a"});
    EXPECT_TRUE(ticker->IsSubscribed(kProcessTagsComponent));

    clock.Advance(1s);
    clock.BlockUntilTimers(1);  // the ticker has delivered and re-armed
    std::optional<Sample> s = RecvFor(*stats);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(PointsOf(*s), (std::map<std::string, double>{{"sketch.definitely_seen.tput", 1},
                                                           {"sketch.never_seen.tput", 1}}));
    for (int i = 0; i < 60; ++i) {
      clock.Advance(1s);
      clock.BlockUntilTimers(1);
    }
    s = RecvFor(*stats);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(PointsOf(*s), (std::map<std::string, double>{{"new.tput", 1}}));
    EXPECT_EQ(reporter->Batches().size(), 1u);

    if (closeTags) {
      tags->Close();
    } else {
      ticker->Stop();
    }
    ASSERT_TRUE(done->WaitFor(kWait));
    EXPECT_FALSE(ticker->IsSubscribed(kProcessTagsComponent));
    EXPECT_EQ(state->Get(), kStateExited);
    ticker->Stop();
  }
}

TEST(ProcessTagsTask, ARefusedSketchSizeEndsTheTaskWithAWarning) {
  LogCapture log;
  auto tags = MakeChan<QueryTag>(1);
  auto ticks = MakeChan<telemetry::TickTime>(1);
  ProcessTagsOptions o;
  o.maxTagSlots = 2000000;
  ProcessTags(*tags, *ticks, nullptr, std::make_shared<ResultLogger>(), "qv-es-query", nullptr, o);
  EXPECT_TRUE(Logged(log, "query tags will not be sent: max-tag-slots 2000000: NewSketch unsupported size"));
}

TEST(ProcessTagsTask, TheResultLoggerCountsTheQueriesAtDebugLevel) {
  LogCapture log;
  ResultLogger().Report(std::vector<api::Query>(3));
  EXPECT_TRUE(Logged(log, "[DEBUG] pid["));
  EXPECT_TRUE(Logged(log, "] Sent tags for 3 queries"));
}

}  // namespace
}  // namespace qv::query
