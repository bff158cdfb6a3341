/*
 * Tests SampleMetrics, which turns query events into one telemetry sample per tick: per-query,
 * host-total, database, user, caller, verb and tag families, latency bands and running totals.
 * MetricsTask runs the task on its own thread and steps it in lockstep: feed events, send a tick,
 * then Sync so the sample is already queued when it is read. A separate minute queue drives the
 * sweep of idle families. A table test maps event fields to points and query tags; the other tests
 * cover band edges, the sweep, deferred host totals, tag-rate handling and its report to the API,
 * shutdown, a concurrent producer and the RunSampleMetrics wrapper on a real ticker.
 */
#include "query/sample_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api_suite.h"
#include "base/task.h"
#include "host/dbstatus.h"
#include "query/log_capture.h"
#include "query/recording_state.h"
#include "query/test_event.h"
#include "telemetry/ticker.h"

namespace qv::query {
namespace {

using namespace std::chrono_literals;
using telemetry::Sample;
using testing::At;
using testing::RecordingState;
using testing::TestEvent;

// A whole second on a 90-second (tag-rate bucket) and a 10-second boundary.
constexpr std::int64_t kT0 = 1'700'000'010;
// The tag-rate test expects the guard at second 361, four whole buckets after kT0, which only
// holds if kT0 starts a bucket.
static_assert(kT0 % 90 == 0);

// Query ID 0x1234 with the action "query" is this family.
const std::string kQ = "host.queries.q.0000000000001234";

// Expected point; the type defaults to a count, so only gauges need to give theirs.
struct Point {
  std::string name;
  double value = 0;
  char type = telemetry::kTypeCount;
};
using Points = std::vector<Point>;

// The three points of a family with counted events.
Points Fam(const std::string& prefix, double tput, double timeUs, double p99Us) {
  // One 10 ms event gives tput 1, time_us 10000 and p99 10000; three such events give time_us
  // 30000, but p99 stays 10000.
  return {{prefix + ".tput", tput}, {prefix + ".time_us", timeUs}, {prefix + ".p99_latency_us", p99Us}};
}
Points Join(std::initializer_list<Points> parts) {
  Points out;
  // Concatenation keeps order; AsMap later decides what happens to repeated names.
  for (const Points& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool IsBand(const std::string& name) { return name.starts_with("host.totals.queries.latency.band_"); }
bool IsRunningTotal(const std::string& name) {
  // Both appear in every sample a table case reads (the loop reads them with at()), so
  // FamilyPoints drops them and each case checks them on its own.
  return name == "agents.qv_es_query.queries.tput" || name == "host.totals.queries.digest_truncated.tput";
}

// The family points of a sample: everything but the latency bands and the two running totals.
std::map<std::string, std::pair<double, char>> FamilyPoints(const Sample& s) {
  std::map<std::string, std::pair<double, char>> out;
  for (const auto& [name, p] : s.Points) {
    // Keeps value and type, so a count expected where a gauge is reported fails the comparison.
    if (!IsBand(name) && !IsRunningTotal(name)) out[name] = {p.Value, p.Type};
  }
  return out;
}
std::map<std::string, std::pair<double, char>> AsMap(const Points& points) {
  std::map<std::string, std::pair<double, char>> out;
  // A name listed twice keeps its last value, so an expected list must not repeat a name.
  for (const Point& p : points) out[p.name] = {p.value, p.type};
  return out;
}
// The bands with a non-zero count.
std::map<std::string, double> CountedBands(const Sample& s) {
  std::map<std::string, double> out;
  for (const auto& [name, p] : s.Points) {
    // Zero bands are left out: the band test finds all 13 bands in a sample, most of them at zero.
    if (IsBand(name) && p.Value != 0) out[name] = p.Value;
  }
  return out;
}
double ValueOf(const Sample& s, const std::string& name) {
  auto it = s.Points.find(name);
  // -1 marks an absent point, distinct from a reported zero, so tests can assert that a point was
  // not emitted at all.
  return it == s.Points.end() ? -1 : it->second.Value;
}

// The metrics task on its own thread, fed through real queues. The event and tick queues are hand-off
// queues, so that once a send returns the task has taken the event or tick; Sync hands over a
// blacklisted event (which leaves no trace), after which everything sent before it has been handled.
class MetricsTask {
 public:
  // The fake clock starts at kT0 and reaches the task through options; queryTags, api and blocker
  // are null unless a test needs them.
  explicit MetricsTask(SampleMetricsOptions options, std::shared_ptr<QueryTagChan> queryTags = nullptr,
                       std::shared_ptr<api::Client> api = nullptr, TagBlocker blocker = nullptr)
      : clock_(At(kT0)) {
    options.clock = &clock_;
    // Runs before the task starts, so host::IsAlive in a test reflects only this task's check-ins.
    host::ResetCheckPoint();
    // The lambda captures `this`, so the task works on the member queues, clock and state; the
    // destructor must wait for it before they go away.
    done_ = Go("SampleMetrics", [this, options, queryTags, api, blocker] {
      SampleMetrics(events_, *stats_, *ticks_, *minute_, blocker, queryTags, api, &state_, options);
    });
  }
  ~MetricsTask() {
    // Checked first because some tests close the ticks themselves.
    if (!ticks_->Closed()) ticks_->Close();
    // The wait keeps the task from outliving the members it references.
    EXPECT_TRUE(done_->WaitFor(RecordingState::kWait)) << "the task did not end";
  }

  void Feed(const TestEvent& e) { events_->Send(std::make_shared<TestEvent>(e)); }
  void Sync() {
    auto e = std::make_shared<TestEvent>();
    e->blacklisted = true;
    events_->Send(e);
  }
  // The tick of second `sec` after kT0 and the sample it produced, if any.
  std::optional<Sample> Second(std::int64_t sec) {
    // The tick hand-off returns once the task has taken the tick, but the sample may not be queued
    // yet; Sync waits until it is, because TryRecv does not wait.
    ticks_->Send(At(kT0 + sec));
    Sync();
    // Empty when the task emitted nothing for this tick, for example before any event was seen.
    return stats_->TryRecv();
  }
  void Minute(std::int64_t sec) {
    // A minute tick starts the sweep of idle families; Sync makes sure it has finished.
    minute_->Send(At(kT0 + sec));
    Sync();
  }

  std::shared_ptr<QueryEventChan> events_ = MakeChan<std::shared_ptr<QueryEvent>>(0);
  // Buffered, unlike the other queues, so the task can queue a sample with no reader waiting.
  std::shared_ptr<telemetry::SampleQueue> stats_ = MakeChan<Sample>(telemetry::kSampleQueueCapacity);
  std::shared_ptr<telemetry::TickChan> ticks_ = MakeChan<telemetry::TickTime>(0);
  std::shared_ptr<Chan<Clock::WallTime>> minute_ = MakeChan<Clock::WallTime>(0);
  FakeClock clock_;
  RecordingState state_;
  std::shared_ptr<Signal> done_;
};

}  // namespace
// Defined in qv::query, outside the anonymous namespace, so gtest finds it for QueryTag and prints
// readable tag vectors when a check fails.
void PrintTo(const QueryTag& t, std::ostream* os) {
  *os << "{" << t.Query << " " << t.Key << "=" << t.Value << "}";
}
namespace {

// The defaults, as traced through the table, give a counted 10 ms "query" event for query 0x1234
// on the unknown database; `edit` changes only the fields a case needs.
TestEvent Ev(std::function<void(TestEvent&)> edit = nullptr) {
  TestEvent e;
  e.origin.clear();  // most cases leave the caller families out
  if (edit) edit(e);
  return e;
}

// One table row: the events fed during second 1 and everything the resulting sample and tag queue
// must show; `options` edits SampleMetricsOptions before the task starts.
struct Case {
  std::string name;
  std::vector<TestEvent> events;
  Points want;                          // exactly the family points
  std::map<std::string, double> bands;  // the non-zero latency bands
  double processed = 0;                 // agents.qv_es_query.queries.tput
  double truncated = 0;                 // host.totals.queries.digest_truncated.tput
  std::function<void(SampleMetricsOptions&)> options = nullptr;
  std::vector<QueryTag> tags = {};  // the query tags sent, in order
};

// The band a default 10 ms event falls into.
const std::string kBand10ms = "host.totals.queries.latency.band_0005000us_0010000us.count";
// Family of events without a database; the task sends no db tag for it.
const std::string kDb = "host.dbs.unknown_database";

TEST(SampleMetricsTest, EventsBecomePointsPerSecond) {
  const std::vector<Case> cases = {
      {.name = "counted query with every name family",
       .events = {Ev([](TestEvent& e) {
         // Spaces are trimmed and letters lowercased; the family name turns the digit into '?'
         // (orders?), while the db tag keeps "orders7".
         e.database = " Orders7 ";
         e.user = "Alice";
         e.origin = "10.0.0.5:41000";
         e.verb = "GET";
       })},
       .want = Join({Fam(kQ, 1, 10000, 10000), Fam("host.totals.queries", 1, 10000, 10000),
                     Fam("host.dbs.orders?", 1, 10000, 10000), Fam("host.users.alice", 1, 10000, 10000),
                     Fam("host.callers.10_0_0_5", 1, 10000, 10000), Fam("host.verbs.get", 1, 10000, 10000)}),
       .bands = {{kBand10ms, 1}},
       .processed = 1,
       .tags = {{0x1234, "db", "orders7"}, {0x1234, "user", "alice"}, {0x1234, "origin", "10_0_0_5"}}},
      {.name = "zero duration: rows and nothing else; the host totals keep them for a later second",
       .events = {Ev([](TestEvent& e) {
         // Zero duration is not counted: only the rows show, and the host totals keep them until a
         // counted second (see UncountedRowsStayInTheHostTotalsUntilACountedSecond).
         e.duration = 0ns;
         e.sent_rows = 5;
       })},
       .want = {{kQ + ".rows_sent.tput", 5}, {kDb + ".rows_sent.tput", 5}},
       .bands = {},
       .processed = 1},
      {.name = "cursor operation is not counted",
       .events = {Ev([](TestEvent& e) {
         // A cursor operation reports its rows but is not counted.
         e.cursor_op = true;
         e.examined_rows = 7;
       })},
       .want = {{kQ + ".rows_examined.tput", 7}, {kDb + ".rows_examined.tput", 7}},
       .bands = {},
       .processed = 1},
      {.name = "an action starting with c is always counted",
       .events = {Ev([](TestEvent& e) {
         // Counted although it is a cursor op with zero duration; the family letter is c, and
         // there is no p99 point and no band.
         e.action = "close";
         e.duration = 0ns;
         e.cursor_op = true;
       })},
       .want = {{"host.queries.c.0000000000001234.tput", 1},
                {"host.queries.c.0000000000001234.time_us", 0},
                {"host.totals.queries.tput", 1},
                {"host.totals.queries.time_us", 0},
                {kDb + ".tput", 1},
                {kDb + ".time_us", 0}},
       .bands = {},
       .processed = 1},
      {.name = "unknown action letters and blacklisted events leave no trace",
       .events = {Ev([](TestEvent& e) { e.action = "xquery"; }), Ev([](TestEvent& e) { e.action = ""; }),
                  Ev([](TestEvent& e) {
                    // Blacklisted, so the database "hidden" never appears; of the four events only
                    // "fetch" (letter f) is counted.
                    e.blacklisted = true;
                    e.database = "hidden";
                  }),
                  Ev([](TestEvent& e) { e.action = "fetch"; })},
       .want = Join({Fam("host.queries.f.0000000000001234", 1, 10000, 10000),
                     Fam("host.totals.queries", 1, 10000, 10000), Fam(kDb, 1, 10000, 10000)}),
       .bands = {{kBand10ms, 1}},
       .processed = 1},
      {.name = "subsampling scale 4: three events report 12",
       .events = {Ev(), Ev(), Ev()},
       .want = Join({Fam(kQ, 12, 120000, 10000), Fam("host.totals.queries", 12, 120000, 10000),
                     Fam(kDb, 12, 120000, 10000)}),
       .bands = {{kBand10ms, 3}},
       .processed = 3,
       .options = [](SampleMetricsOptions& o) { o.scale = 4; }},
      {.name = "lock time, flags, warnings, truncated digest",
       .events = {Ev([](TestEvent& e) {
         // Worked through: 1500 ns of lock time reports as lock_time_us 1, and 2 ms lands in the 1
         // ms to 5 ms band; these points appear on the query, host and database families.
         e.action = "execute";
         e.lock_time = 1500ns;
         e.slow = true;
         e.bad_index = true;
         e.no_index = true;
         e.warnings = 3;
         e.affected_rows = 2;
         e.digest_truncated = true;
         e.duration = 2ms;
       })},
       .want =
           [] {
             Points p;
             for (const std::string& f :
                  std::vector<std::string>{"host.queries.e.0000000000001234", "host.totals.queries", kDb}) {
               Points q = {
                   {f + ".tput", 1},          {f + ".time_us", 2000},    {f + ".p99_latency_us", 2000},
                   {f + ".lock_time_us", 1},  {f + ".slow.tput", 1},     {f + ".no_good_index.tput", 1},
                   {f + ".no_index.tput", 1}, {f + ".warnings.tput", 3}, {f + ".affected_rows.tput", 2}};
               p.insert(p.end(), q.begin(), q.end());
             }
             return p;
           }(),
       .bands = {{"host.totals.queries.latency.band_0001000us_0005000us.count", 1}},
       .processed = 1,
       .truncated = 1},
      {.name = "errors: per code, and per database type on the query and host families only",
       .events = {Ev([](TestEvent& e) { e.error = "Timeout Error"; }),
                  Ev([](TestEvent& e) { e.error = "timeout error"; }),
                  Ev([](TestEvent& e) { e.error = "E42"; })},
       .want =
           [] {
             Points p = Join({Fam(kQ, 3, 30000, 10000), Fam("host.totals.queries", 3, 30000, 10000),
                              Fam(kDb, 3, 30000, 10000)});
             for (const std::string& f : std::vector<std::string>{kQ, "host.totals.queries"}) {
               Points q = {{f + ".errors.tput", 3},
                           {f + ".errors.es.tput", 3},
                           {f + ".errors.timeout_error.tput", 2},
                           {f + ".errors.es.timeout_error.tput", 2},
                           {f + ".errors.e42.tput", 1},
                           {f + ".errors.es.e42.tput", 1}};
               p.insert(p.end(), q.begin(), q.end());
             }
             Points d = {{kDb + ".errors.tput", 3},
                         {kDb + ".errors.timeout_error.tput", 2},
                         {kDb + ".errors.e42.tput", 1}};
             p.insert(p.end(), d.begin(), d.end());
             return p;
           }(),
       .bands = {{kBand10ms, 3}},
       .processed = 3},
      {.name = "the service's explain query is counted but adds no warnings, flags, errors or tags",
       .events = {Ev([](TestEvent& e) {
         // The qvopts=sampleexplain tag marks the explain query: it is still counted, but the app
         // tag, warnings, slow flag and error leave no points.
         e.tags = {{"qvopts", "sampleexplain"}, {"app", "web"}};
         e.warnings = 2;
         e.slow = true;
         e.error = "E1";
         e.database = "shop";
       })},
       .want = Join({Fam(kQ, 1, 10000, 10000), Fam("host.totals.queries", 1, 10000, 10000),
                     Fam("host.dbs.shop", 1, 10000, 10000)}),
       .bands = {{kBand10ms, 1}},
       .processed = 1},
      {.name = "query tags become tag families; the tagged totals are emitted while below the rate",
       .events = {Ev([](TestEvent& e) {
         // App=Web-1 becomes app.web_1; the tag with an empty value adds nothing, and the blank
         // user gives no user family.
         e.tags = {{"App", "Web-1"}, {"empty", ""}};
         e.user = "  ";
       })},
       .want = Join({Fam(kQ, 1, 10000, 10000),
                     Fam("host.totals.queries", 1, 10000, 10000),
                     Fam(kDb, 1, 10000, 10000),
                     Fam("host.queries.tagged.app.web_1", 1, 10000, 10000),
                     Fam("host.totals.queries.tagged", 1, 10000, 10000),
                     {{"agents.qv_es_query.tags.avg_tput", 0, telemetry::kTypeGauge}}}),
       .bands = {{kBand10ms, 1}},
       .processed = 1,
       .tags = {{0x1234, "app", "web_1"}}},
      {.name = "empty database and bracketed origin; no db tag for the unknown database",
       .events = {Ev([](TestEvent& e) { e.origin = "[fe80::1]:5432"; }),
                  Ev([](TestEvent& e) { e.origin = "db-host"; })},
       .want = Join({Fam(kQ, 2, 20000, 10000), Fam("host.totals.queries", 2, 20000, 10000),
                     Fam(kDb, 2, 20000, 10000), Fam("host.callers.fe80_1", 1, 10000, 10000),
                     Fam("host.callers.db_host", 1, 10000, 10000)}),
       .bands = {{kBand10ms, 2}},
       .processed = 2,
       .tags = {{0x1234, "origin", "fe80_1"}, {0x1234, "origin", "db_host"}}},
      {.name = "a verb is found as given or scrubbed; numbers stay without digest-metrics",
       .events = {Ev([](TestEvent& e) {
                    // "get" and "GET" share one verb family; with digestMetrics off, logs2024
                    // keeps its digits, unlike orders? above.
                    e.verb = "get";
                    e.database = "logs2024";
                  }),
                  Ev([](TestEvent& e) {
                    e.verb = "GET";
                    e.database = "logs2024";
                  })},
       .want = Join({Fam(kQ, 2, 20000, 10000), Fam("host.totals.queries", 2, 20000, 10000),
                     Fam("host.dbs.logs2024", 2, 20000, 10000), Fam("host.verbs.get", 2, 20000, 10000)}),
       .bands = {{kBand10ms, 2}},
       .processed = 2,
       .options = [](SampleMetricsOptions& o) { o.digestMetrics = false; },
       .tags = {{0x1234, "db", "logs2024"}, {0x1234, "db", "logs2024"}}},
      {.name = "database, user and caller families switched off; tagging off sends no tags",
       .events = {Ev([](TestEvent& e) {
         e.database = "shop";
         e.user = "bob";
         e.origin = "10.1.1.1:9";
         e.tags = {{"app", "web"}};
       })},
       .want = Join({Fam(kQ, 1, 10000, 10000), Fam("host.totals.queries", 1, 10000, 10000)}),
       .bands = {{kBand10ms, 1}},
       .processed = 1,
       .options =
           [](SampleMetricsOptions& o) {
             // With these families off and the tagging switch off, only the query and host
             // families remain and the task sends no tags.
             o.disableDbMetrics = o.disableUserMetrics = o.disableCallerMetrics = true;
             o.tagging = std::make_shared<TaggingSwitch>(false);
           }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleMetricsOptions options;
    // A distinctive host id shows that the sample takes its host from the options.
    options.hostId = 77;
    if (c.options) c.options(options);
    // Buffered so the task's tag sends succeed without a reader; the tags are drained after the
    // tick.
    auto tags = MakeChan<QueryTag>(kQueryTagsCapacity);
    MetricsTask task(options, tags);
    for (const TestEvent& e : c.events) task.Feed(e);
    // Feed hands off each event, so every one is taken before this tick of second 1.
    std::optional<Sample> s = task.Second(1);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Host, 77u);
    // The timestamp is the tick's time, kT0 + 1.
    EXPECT_EQ(s->Timestamp.Unix(), static_cast<std::uint32_t>(kT0 + 1));
    EXPECT_EQ(FamilyPoints(*s), AsMap(c.want));
    EXPECT_EQ(CountedBands(*s), c.bands);
    EXPECT_EQ(s->Points.at("agents.qv_es_query.queries.tput").Value, c.processed);
    EXPECT_EQ(s->Points.at("agents.qv_es_query.queries.tput").Type, telemetry::kTypeTotal);
    EXPECT_EQ(s->Points.at("host.totals.queries.digest_truncated.tput").Value, c.truncated);
    std::vector<QueryTag> sent;
    while (auto t = tags->TryRecv()) sent.push_back(*t);
    EXPECT_EQ(sent, c.tags);
  }
}

TEST(SampleMetricsTest, LatencyBandsAreNamedWithPaddedLabels) {
  MetricsTask task({});
  // The durations sit on band edges, and upper bounds are inclusive: 100 us stays in the first
  // band while 101 us moves up, and 999 ms and 1 s fall in 640 ms to 1 s while 1.001 s and 5 s go
  // to inf.
  for (std::chrono::nanoseconds d :
       {500ns, 1000ns, 1001ns, 100000ns, 101000ns, 999000000ns, 1000000000ns, 1001000000ns, 5000000000ns}) {
    task.Feed(Ev([d](TestEvent& e) { e.duration = d; }));
  }
  std::optional<Sample> s = task.Second(1);
  ASSERT_TRUE(s.has_value());
  const std::vector<std::pair<std::string, double>> want = {
      {"0000000us_0000100us", 2},  // 1001 ns and 100 us; 500 ns and 1 us are below the histogram
      {"0000100us_0000500us", 1}, {"0000500us_0001000us", 0}, {"0001000us_0005000us", 0},
      {"0005000us_0010000us", 0}, {"0010000us_0020000us", 0}, {"0020000us_0040000us", 0},
      {"0040000us_0080000us", 0}, {"0080000us_0160000us", 0}, {"0160000us_0320000us", 0},
      {"0320000us_0640000us", 0}, {"0640000us_1000000us", 2}, {"1000000us_inf", 2},
  };
  std::size_t bands = 0;
  // Every band is present, zero or not: 13 in all.
  for (const auto& [name, p] : s->Points) bands += IsBand(name);
  EXPECT_EQ(bands, want.size());
  for (const auto& [labels, count] : want) {
    EXPECT_EQ(ValueOf(*s, "host.totals.queries.latency.band_" + labels + ".count"), count) << labels;
  }
  // The next second starts from zero.
  task.Feed(Ev());
  s = task.Second(2);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(CountedBands(*s), (std::map<std::string, double>{{kBand10ms, 1}}));
}

TEST(SampleMetricsTest, SecondsMinuteSweepAndRunningTotals) {
  MetricsTask task({});
  // Nothing seen yet: no sample.
  EXPECT_FALSE(task.Second(1).has_value());

  task.Feed(Ev());
  std::optional<Sample> s = task.Second(2);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(ValueOf(*s, kQ + ".tput"), 1);
  // The first emitted sample sets the recorded state to OK.
  EXPECT_EQ(task.state_.Get(), kStateOK);
  // Emitting also checks the host in on the fake clock.
  EXPECT_TRUE(host::IsAlive(task.clock_));

  // The family lives on until the sweep: a sample with the totals and the histogram, no family points.
  s = task.Second(3);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(FamilyPoints(*s).empty());
  EXPECT_EQ(ValueOf(*s, "agents.qv_es_query.queries.tput"), 1);

  // A family with a counted event since the last second survives the sweep; the idle one goes.
  task.Feed(Ev([](TestEvent& e) { e.query_id = 0x99; }));
  // Sweep at second 60: query 0x99 had a counted event since the last second, while kQ has been
  // idle since second 2.
  task.Minute(60);
  s = task.Second(61);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(ValueOf(*s, "host.queries.q.0000000000000099.tput"), 1);
  EXPECT_EQ(ValueOf(*s, kQ + ".tput"), -1);
  // The running total keeps adding up across seconds: 1 + 1.
  EXPECT_EQ(ValueOf(*s, "agents.qv_es_query.queries.tput"), 2);

  // Query 0x99 has been idle since second 61, so this sweep removes it; with no family left, the
  // next tick emits no sample even though the running total is 2.
  task.Minute(120);
  EXPECT_FALSE(task.Second(121).has_value()) << "every per-query family was forgotten";
}

TEST(SampleMetricsTest, UncountedRowsStayInTheHostTotalsUntilACountedSecond) {
  MetricsTask task({});
  task.Feed(Ev([](TestEvent& e) {
    e.duration = 0ns;
    e.sent_rows = 4;
  }));
  std::optional<Sample> s = task.Second(1);
  ASSERT_TRUE(s.has_value());
  // The 4 uncounted rows are held back from the host totals.
  EXPECT_EQ(ValueOf(*s, "host.totals.queries.rows_sent.tput"), -1);
  task.Feed(Ev([](TestEvent& e) { e.sent_rows = 1; }));
  s = task.Second(2);
  ASSERT_TRUE(s.has_value());
  // The counted event releases them: 4 held + 1 new = 5 in the host totals, while the query family
  // shows only its own 1.
  EXPECT_EQ(ValueOf(*s, "host.totals.queries.rows_sent.tput"), 5);
  EXPECT_EQ(ValueOf(*s, "host.totals.queries.tput"), 1);
  EXPECT_EQ(ValueOf(*s, kQ + ".rows_sent.tput"), 1);
}

TEST(SampleMetricsTest, TagFamiliesOverTheRateBeforePrimingAreDropped) {
  MetricsTask task({});
  for (int i = 0; i < 10; ++i) {
    // Ten distinct tag values in the first second, before the rate has been primed.
    task.Feed(Ev([i](TestEvent& e) { e.tags = {{"req", "r" + std::to_string(i)}}; }));
  }
  std::optional<Sample> s = task.Second(1);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(ValueOf(*s, "host.totals.queries.tagged.tput"), -1) << "10 tagged events are not below 10";
  EXPECT_EQ(ValueOf(*s, "host.queries.tagged.req.r0.tput"), -1);
  // The rate gauge still reports 0, although the tag families were dropped.
  EXPECT_EQ(ValueOf(*s, "agents.qv_es_query.tags.avg_tput"), 0);
  // The table was emptied: the next second reports only what it saw.
  task.Feed(Ev([](TestEvent& e) { e.tags = {{"req", "r0"}}; }));
  s = task.Second(2);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(ValueOf(*s, "host.totals.queries.tagged.tput"), 1);
  EXPECT_EQ(ValueOf(*s, "host.queries.tagged.req.r0.tput"), 1);
  // r1 was dropped with the rest and is not carried into this second.
  EXPECT_EQ(ValueOf(*s, "host.queries.tagged.req.r1.tput"), -1);
}

TEST(SampleMetricsTest, AFullTagQueueDropsTagsWithoutWaiting) {
  // Room for one tag: the db tag fits; the user and app tags are dropped.
  auto tags = MakeChan<QueryTag>(1);
  MetricsTask task({}, tags);
  task.Feed(Ev([](TestEvent& e) {
    e.database = "shop";
    e.user = "ann";
    e.tags = {{"app", "web"}};
  }));
  // The tick still produces a sample, so the task did not block on the full queue.
  EXPECT_TRUE(task.Second(1).has_value());
  EXPECT_EQ(tags->TryRecv(), (QueryTag{0x1234, "db", "shop"}));
  EXPECT_FALSE(tags->TryRecv().has_value());
}

TEST(SampleMetricsTest, EndsWithItsInputUnlessDryRun) {
  {
    // Closing the input with nothing seen ends the task without any sample.
    MetricsTask task({});
    task.events_->Close();
    EXPECT_TRUE(task.done_->WaitFor(RecordingState::kWait));
    EXPECT_EQ(task.stats_->Len(), 0u) << "nothing seen, nothing to emit";
  }
  // The events of the last partial second leave with the task, whichever of its queues closed.
  for (const bool byTicks : {false, true}) {
    SCOPED_TRACE(byTicks ? "ticks closed" : "events closed");
    MetricsTask task({});
    TestEvent e;
    e.query_id = 0x1234;
    task.Feed(e);
    // Makes sure the event has been taken before a queue closes.
    task.Sync();
    if (byTicks) {
      task.ticks_->Close();
    } else {
      task.events_->Close();
    }
    ASSERT_TRUE(task.done_->WaitFor(RecordingState::kWait));
    // The final partial second is emitted as the task ends.
    std::optional<Sample> last = task.stats_->TryRecv();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(ValueOf(*last, kQ + ".tput"), 1);
  }
  SampleMetricsOptions dry;
  dry.dryRun = true;
  MetricsTask task(dry);
  // Dry-run emits every second, even with nothing seen.
  task.ticks_->Send(At(kT0 + 1));
  std::optional<Sample> s = task.stats_->Recv();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(ValueOf(*s, "agents.qv_es_query.queries.tput"), 0);
  // In dry run, closing the input does not end the task; ticks keep producing samples.
  task.events_->Close();
  task.ticks_->Send(At(kT0 + 2));
  s = task.stats_->Recv();
  ASSERT_TRUE(s.has_value()) << "still emitting after the input ended";
  EXPECT_EQ(s->Timestamp.Unix(), static_cast<std::uint32_t>(kT0 + 2));
  EXPECT_FALSE(task.done_->Closed());
  // Only closing the ticks ends a dry-run task.
  task.ticks_->Close();
  EXPECT_TRUE(task.done_->WaitFor(RecordingState::kWait));
}

// Events from another thread while the test ticks: every counted event shows up in exactly one second.
// Dry-run keeps the task emitting after its input closes, so the last events are reported too.
TEST(SampleMetricsTest, ConcurrentProducerAndTicksLoseNothing) {
  // Buffered queues let producer, task and ticks run at their own pace instead of in lockstep.
  auto events = MakeChan<std::shared_ptr<QueryEvent>>(64);
  auto stats = MakeChan<Sample>(telemetry::kSampleQueueCapacity);
  auto ticks = MakeChan<telemetry::TickTime>(1);
  auto minute = MakeChan<Clock::WallTime>(1);
  FakeClock clock(At(kT0));
  SampleMetricsOptions options;
  options.clock = &clock;
  options.dryRun = true;
  std::shared_ptr<Signal> done = Go("SampleMetrics", [&] {
    SampleMetrics(events, *stats, *ticks, *minute, nullptr, nullptr, nullptr, nullptr, options);
  });
  constexpr int kEvents = 20000;
  std::shared_ptr<Signal> produced = Go("producer", [&] {
    for (int i = 0; i < kEvents; ++i) {
      auto e = std::make_shared<TestEvent>();
      // 50 query ids and 7 databases, spread evenly.
      e->query_id = 1 + i % 50;
      e->database = "db" + std::to_string(i % 7);
      events->Send(e);
    }
    events->Close();
  });
  double counted = 0;
  double perQuery = 0;
  double processed = 0;
  // Runs until the running total reaches every event; the cap on seconds stops the loop if one is
  // lost.
  for (std::int64_t sec = 1; processed < kEvents && sec < 10'000'000; ++sec) {
    ticks->Send(At(kT0 + sec));
    std::optional<Sample> s = stats->Recv();
    ASSERT_TRUE(s.has_value());
    // A running total, so it is replaced rather than added.
    processed = ValueOf(*s, "agents.qv_es_query.queries.tput");
    // Seconds without counted events report -1 from ValueOf, which clamps to 0.
    counted += std::max(0.0, ValueOf(*s, "host.totals.queries.tput"));
    for (const auto& [name, p] : s->Points) {
      if (name.starts_with("host.queries.q.") && name.ends_with(".tput")) perQuery += p.Value;
    }
  }
  EXPECT_EQ(processed, kEvents);
  EXPECT_EQ(counted, kEvents);
  EXPECT_EQ(perQuery, kEvents);
  ASSERT_TRUE(produced->WaitFor(RecordingState::kWait));
  ticks->Close();
  EXPECT_TRUE(done->WaitFor(RecordingState::kWait));
}

// The run sequence's wrapper on a real ticker: subscription, check-in component, the sweep timer.
TEST(SampleMetricsTest, RunSampleMetricsSubscribesReportsAndLeaves) {
  FakeClock clock(At(kT0));
  // A real ticker on the fake clock; BlockUntilTimers waits until its timer is armed.
  std::shared_ptr<telemetry::Ticker> ticker = telemetry::Ticker::New(1s, -1ns, clock);
  clock.BlockUntilTimers(1);
  auto events = MakeChan<std::shared_ptr<QueryEvent>>(0);
  auto stats = MakeChan<Sample>(telemetry::kSampleQueueCapacity);
  auto state = std::make_shared<RecordingState>();
  std::shared_ptr<Signal> done = Go("SampleMetrics", [&] {
    // The component factory registers the name and hands back the shared recording state.
    RunSampleMetrics(ticker, clock,
                     [&](const std::string& name) {
                       state->Register(name);
                       return state;
                     },
                     events, *stats, nullptr, nullptr, nullptr, {});
  });
  // Waits for the single registration.
  ASSERT_TRUE(state->WaitFor(1));
  EXPECT_EQ(state->Name(), kSampleMetricsComponent);
  events->Send(std::make_shared<TestEvent>());  // taken: the task has subscribed and armed its timer
  EXPECT_TRUE(ticker->IsSubscribed(kSampleMetricsComponent));
  clock.BlockUntilTimers(2);  // the ticker's and the sweep's
  // Advancing past the armed timer fires one tick, which yields the sample of the event sent
  // above.
  clock.Advance(1s);
  std::optional<Sample> s = stats->Recv();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(ValueOf(*s, kQ + ".tput"), 1);
  // Closing the events ends the wrapper, which unsubscribes and records the Exited state.
  events->Close();
  ASSERT_TRUE(done->WaitFor(RecordingState::kWait));
  EXPECT_FALSE(ticker->IsSubscribed(kSampleMetricsComponent));
  EXPECT_EQ(state->Get(), kStateExited);
  ticker->Stop();
}

// The tag-rate guard against the HTTPS API server.
class TagRateGuardTest : public api::testing::ApiSuite {
 protected:
  // `perName` values for each of `names` tag names.
  static TagFamilies Families(int names, int perName) {
    // names × perName distinct tags, each with fresh stats.
    TagFamilies t;
    for (int n = 0; n < names; ++n) {
      for (int v = 0; v < perName; ++v) {
        t.emplace(Tag{"name" + std::to_string(n), "v" + std::to_string(v)}, familyStats::New());
      }
    }
    return t;
  }
};

TEST_F(TagRateGuardTest, MisfireTooManyNamesAndOneRunawayName) {
  struct GuardCase {
    std::string name;
    int names, perName;
    bool withBlocker;
    std::string logged;
    bool taggingAfter;
    std::string blocked;
    bool event;
  };
  // 9 × 11 = 99 is below 100, a misfire; 120 names are too varied; 150 values of one name disable
  // tagging without a blocker, while with one they block that name and tagging stays on. Every
  // case except the misfire posts one event.
  const std::vector<GuardCase> cases = {
      {"misfire below 100 families", 9, 11, false, "tagrate detector misfire: 99 < 100 tags", true, "",
       false},
      {"too varied", 120, 1, false,
       "too many tag names [120 names for 120 tags, 1 on mode], disabling tag metrics", false, "", true},
      {"one name, no blocker", 1, 150, false,
       "cannot blacklist individual tags [\"name0\"]; disabling tag metrics", false, "", true},
      {"one name, blocked", 1, 150, true,
       "tag \"name0\" triggered the Tag Rate detector [150 in 150; 1 tag names], blocking", true, "name0",
       true},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    // Counts the API requests so far, so the check sees only this case's.
    const std::size_t before = seen();
    SampleMetricsOptions o;
    o.tagging = std::make_shared<TaggingSwitch>(true);
    std::string blocked;
    TagBlocker blocker;
    if (c.withBlocker) blocker = [&](const std::string& name) { blocked = name; };
    handleHighTagRate(Families(c.names, c.perName), blocker, 42, client_.get(), o);
    EXPECT_EQ(o.tagging->Enabled(), c.taggingAfter);
    EXPECT_EQ(blocked, c.blocked);
    std::string all;
    for (const std::string& l : logs.Lines()) all += l;
    EXPECT_NE(all.find(c.logged), std::string::npos) << all;
    const std::vector<nlohmann::json> reqs = since(before);
    ASSERT_EQ(reqs.size(), c.event ? 1u : 0u);
    if (!c.event) continue;
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["path"], "/v2/events");
    const nlohmann::json ev = body(reqs[0]);
    EXPECT_EQ(ev["type"], "High Distinct Tag Rate");
    EXPECT_EQ(ev["level"], "warn");
    EXPECT_EQ(ev["metric"], "agents.qv_es_query.tags.avg_tput");
    EXPECT_EQ(ev["host"], 42);
    EXPECT_EQ(ev["message"],
              "High distinct tag rate detected. Tag metrics disabled. Please contact Quorvane for support.");
    // A 32-character uuid.
    EXPECT_EQ(ev["uuid"].get<std::string>().size(), 32u);
  }
}

TEST_F(TagRateGuardTest, AFailedEventIsLogged) {
  // The events route answers 500, so the post fails.
  server_->Routes({{"POST /v2/events", {{"status", 500}, {"body", {{"error", "down"}}}}}});
  testing::LogCapture logs;
  SampleMetricsOptions o;
  o.tagging = std::make_shared<TaggingSwitch>(true);
  // 100 families are not below the 100 threshold, so the guard acts and tries to post.
  handleHighTagRate(Families(1, 100), nullptr, 42, client_.get(), o);
  std::string all;
  for (const std::string& l : logs.Lines()) all += l;
  EXPECT_NE(all.find("Failed to send high distinct tag rate event [High distinct tag rate detected."),
            std::string::npos)
      << all;
}

// A sustained rate of new tags through the task: after four 90-second buckets the guard runs, tells
// the service, and tagging stays off for good.
TEST_F(TagRateGuardTest, ASustainedTagRateSwitchesTaggingOff) {
  testing::LogCapture logs;
  const std::size_t before = seen();
  auto tags = MakeChan<QueryTag>(kQueryTagsCapacity);
  SampleMetricsOptions o;
  o.hostId = 9;
  o.tagging = std::make_shared<TaggingSwitch>(true);
  MetricsTask task(o, tags, client_);
  int next = 0;
  auto feedTags = [&](int n) {
    for (int i = 0; i < n; ++i) {
      task.Feed(Ev([&](TestEvent& e) { e.tags = {{"k", "v" + std::to_string(next++)}}; }));
    }
  };
  std::int64_t sec = 0;
  bool guarded = false;
  for (; sec <= 400 && !guarded; ++sec) {
    // 11 new values of tag k each second fill four buckets; the 120 at second 360 push the fifth
    // bucket over.
    feedTags(sec == 360 ? 120 : 11);
    std::optional<Sample> s = task.Second(sec + 1);
    ASSERT_TRUE(s.has_value());
    // Drained so the tag queue never fills.
    while (tags->TryRecv()) {
    }
    guarded = !o.tagging->Enabled();
  }
  ASSERT_TRUE(guarded) << "the guard never ran";
  // The loop increments after the guarded second 360, so it ends at 361.
  EXPECT_EQ(sec, 361) << "high from the first tag of the fifth bucket on";
  std::string all;
  for (const std::string& l : logs.Lines()) all += l;
  // All values share one name, and the task has no blocker, so tagging is disabled.
  EXPECT_NE(all.find("cannot blacklist individual tags [\"k\"]; disabling tag metrics"), std::string::npos)
      << all;
  ASSERT_EQ(since(before).size(), 1u);
  EXPECT_EQ(body(since(before)[0])["type"], "High Distinct Tag Rate");

  // From now on: no tag families, no query tags, no tag rate.
  feedTags(3);
  // Would send a db tag if tagging were still on.
  task.Feed(Ev([](TestEvent& e) { e.database = "shop"; }));
  std::optional<Sample> s = task.Second(sec + 1);
  ASSERT_TRUE(s.has_value());
  for (const auto& [name, p] : s->Points) {
    // No point name contains "tag": no tag families and no rate gauge.
    EXPECT_EQ(name.find("tag"), std::string::npos) << name;
  }
  EXPECT_FALSE(tags->TryRecv().has_value());
}

}  // namespace
}  // namespace qv::query
