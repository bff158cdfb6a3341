// The report's sums: exact nearest-rank percentiles, the switch to quantile streams once the value
// budget is spent, the shapes' ranking and the small text helpers.

#include "report/aggregator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "es/es_query_event.h"

namespace qv::report {
namespace {

// Builds one exchange by appending each field to the event's buffer and marking it in turn. The
// digest text ends with the id, so each id is its own shape. The application-name mark follows the
// user mark with no text between them.
std::shared_ptr<es::EsQueryEvent> Event(std::uint64_t id, std::int64_t us, std::string_view error = {},
                                        std::string_view verb = "search",
                                        std::int64_t atSecond = 1765958400) {
  auto e = std::make_shared<es::EsQueryEvent>();
  std::string& b = e->Buffer();
  b = "POST /{index}/_search " + std::to_string(id);
  e->MarkDigest(false);
  b += "logs-2026.12.17,metrics";
  e->MarkDatabase();
  b += "alice";
  e->MarkUser();
  e->MarkApplicationName();
  b += "10.0.0.7:5100";
  e->MarkOrigin();
  b += "POST /logs/_search HTTP/1.1";
  e->SetQueryID(id);
  e->SetVerb(verb);
  e->SetTimestamp(query::TimePoint(std::chrono::seconds(atSecond)));
  e->SetDuration(std::chrono::microseconds(us));
  if (!error.empty()) e->SetError(error);
  return e;
}

// Takes the one-based rank ceil(p × n), at least 1. For {1, 2, 3, 4}, p 0.5 gives rank 2 and value
// 2, while p 0.76 gives ceil(3.04) = 4 and value 4.
std::uint32_t NearestRank(std::vector<std::uint32_t> v, double p) {
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::max<std::size_t>(rank, 1) - 1];
}

TEST(DistributionTest, PercentilesAreTheNearestRankOfTheValuesKept) {
  struct Case {
    std::vector<std::uint32_t> values;
    double p;
    std::uint32_t want;
  };
  // Input order does not matter: {4, 3, 2, 1} at 0.75 sorts to rank 3 and value 3, and {5, 5, 5,
  // 1} at 0.25 gives rank 1 and value 1.
  const Case cases[] = {
      {{7}, 0.5, 7},
      {{7}, 0.999, 7},
      {{1, 2, 3, 4}, 0.5, 2},
      {{4, 3, 2, 1}, 0.75, 3},
      {{1, 2, 3, 4}, 0.76, 4},
      {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 0.95, 100},
      {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 0.9, 90},
      {{5, 5, 5, 1}, 0.25, 1},
  };
  for (const Case& c : cases) {
    ValueBudget budget(1000);
    Distribution d;
    for (std::uint32_t v : c.values) d.Add(v, budget);
    EXPECT_EQ(d.Percentile(c.p), c.want) << c.p;
    EXPECT_TRUE(d.Exact());
  }
  EXPECT_EQ(Distribution().Percentile(0.5), 0u);
}

TEST(AggregatorTest, TotalsAndShapesMatchTheExactDurationsUntilTheBudgetIsSpent) {
  std::mt19937 rng(7);
  std::vector<std::uint32_t> all, first;
  Aggregator agg({}, 5000);  // two values per exchange (total and shape): exact for 2,500 exchanges
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t us = 100 + rng() % 50000;
    // Exchanges with i divisible by 3 go to shape 1 (667 of 2000) and the rest to shape 2 (1333),
    // so shape 2 ranks first by count. Every tenth exchange fails, giving 200 errors, and i / 100
    // spreads the exchanges over 20 seconds.
    const std::uint64_t id = i % 3 == 0 ? 1 : 2;
    agg.Add(*Event(id, us, i % 10 == 0 ? "search_phase_execution_exception" : "", "search",
                   1765958400 + i / 100));
    all.push_back(us);
    if (id == 1) first.push_back(us);
  }
  ASSERT_TRUE(agg.Exact());
  for (double p : {0.5, 0.95, 0.99, 0.999})
    EXPECT_EQ(agg.LatencyUs().Percentile(p), NearestRank(all, p)) << p;
  const auto ranked = agg.Ranked(RankBy::kCount, 0);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0]->queryId, 2u);
  EXPECT_EQ(ranked[1]->latencyUs.Count(), first.size());
  EXPECT_EQ(ranked[1]->latencyUs.Percentile(0.99), NearestRank(first, 0.99));
  EXPECT_EQ(agg.Total().errors, 200u);
  EXPECT_EQ(agg.Total().errorCodes.at("search_phase_execution_exception"), 200u);
  EXPECT_EQ(agg.Seconds().size(), 20u);
  EXPECT_EQ(agg.IndexFamilies().at("logs-*").count, 2000u);
  EXPECT_EQ(agg.Clients().at("10.0.0.7").count, 2000u);

  // Past the budget every distribution streams: counts and maxima stay exact, percentiles come close.
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t us = 100 + rng() % 50000;
    // These 2000 more exchanges bring the kept values to 8000, past the budget of 5000.
    agg.Add(*Event(i % 3 == 0 ? 1 : 2, us));
    all.push_back(us);
  }
  EXPECT_FALSE(agg.Exact());
  EXPECT_FALSE(agg.Ranked(RankBy::kTime, 0)[0]->latencyUs.Exact());
  EXPECT_EQ(agg.LatencyUs().Count(), 4000u);
  EXPECT_EQ(agg.LatencyUs().Max(), *std::max_element(all.begin(), all.end()));
  const double exact = NearestRank(all, 0.99);
  // A streamed percentile is held only to within 5% of the exact nearest rank.
  EXPECT_NEAR(agg.LatencyUs().Percentile(0.99), exact, exact * 0.05);
}

TEST(AggregatorTest, RanksShapesByTheChosenMeasureAndKeepsTheWindow) {
  // Exchanges at second 99 and at second 200 both fall outside this window, so its end is
  // excluded. Shape 4 has only those two exchanges and appears in no ranking, which leaves 15
  // exchanges.
  Aggregator agg({.since = query::TimePoint(std::chrono::seconds(100)),
                  .until = query::TimePoint(std::chrono::seconds(200))});
  // Shape 1: many fast; shape 2: few slow; shape 3: failing.
  for (int i = 0; i < 10; ++i) agg.Add(*Event(1, 10, "", "search", 150));
  for (int i = 0; i < 2; ++i) agg.Add(*Event(2, 5000, "", "search", 150));
  for (int i = 0; i < 3; ++i) agg.Add(*Event(3, 20, "404", "get", 150));
  agg.Add(*Event(4, 1, "", "search", 99));
  agg.Add(*Event(4, 1, "", "search", 200));
  struct Case {
    RankBy by;
    std::vector<std::uint64_t> want;
  };
  // By total time, shape 2 leads with 2 × 5000 = 10000 µs against 100 and 60. By count the order
  // is 10, 3, 2, and by p99 it is 5000, 20, 10. By errors, shape 3 leads with 3, and the
  // error-free shapes 1 and 2 follow.
  for (const Case& c : {Case{RankBy::kTime, {2, 1, 3}}, Case{RankBy::kCount, {1, 3, 2}},
                        Case{RankBy::kP99, {2, 3, 1}}, Case{RankBy::kErrors, {3, 1, 2}}}) {
    std::vector<std::uint64_t> got;
    for (const ShapeStats* s : agg.Ranked(c.by, 0)) got.push_back(s->queryId);
    EXPECT_EQ(got, c.want) << static_cast<int>(c.by);
  }
  EXPECT_EQ(agg.Ranked(RankBy::kTime, 2).size(), 2u);
  EXPECT_EQ(agg.OutsideWindow(), 2u);
  EXPECT_EQ(agg.Exchanges(), 15u);
  EXPECT_EQ(agg.Verbs().at("get").errorCodes.at("404"), 3u);
}

TEST(AggregatorTest, AShapesSeriesWidensItsBinsAndLosesNoRequest) {
  Aggregator agg;
  constexpr int kSeconds = 5000;
  for (int i = 0; i < kSeconds; ++i) agg.Add(*Event(1, 10, i % 2 ? "404" : "", "search", 1765958400 + i));
  const ShapeStats& s = *agg.Ranked(RankBy::kTime, 0)[0];
  EXPECT_LE(s.series.size(), ShapeStats::kMaxSeriesBins);
  // 5000 one-second points are more than the series may hold, so the width has grown to 8 s. Each
  // bin starts on a multiple of the width, and the bins still add up to 5000 requests and 2500
  // errors.
  EXPECT_EQ(s.seriesBinS, 8);
  std::uint64_t requests = 0, errors = 0;
  for (const auto& [at, re] : s.series) {
    EXPECT_EQ(FloorDiv(at, s.seriesBinS) * s.seriesBinS, at);
    requests += re.first;
    errors += re.second;
  }
  EXPECT_EQ(requests, kSeconds);
  EXPECT_EQ(errors, kSeconds / 2);
  // FloorDiv rounds toward negative infinity: -1 / 8 gives -1, where truncation would give 0.
  EXPECT_EQ(FloorDiv(-1, 8), -1);
  EXPECT_EQ(FloorDiv(-8, 8), -1);
  EXPECT_EQ(FloorDiv(15, 8), 1);
}

TEST(AggregatorTest, TextHelpers) {
  struct Family {
    const char* index;
    const char* want;
  };
  // Both "logs-2026.12.17" and "metrics.2026" fold to a "-*" family, while "metrics", "2026-logs"
  // and "-1" stay whole.
  for (const Family& f :
       {Family{"logs-2026.12.17", "logs-*"}, Family{"metrics", "metrics"},
        Family{"metrics.2026", "metrics-*"}, Family{"2026-logs", "2026-logs"}, Family{"-1", "-1"}}) {
    EXPECT_EQ(IndexFamily(f.index), f.want) << f.index;
  }
  EXPECT_EQ(OriginHost("10.0.0.7:5100"), "10.0.0.7");
  // The port is dropped, and so are the brackets around an IPv6 address.
  EXPECT_EQ(OriginHost("[::1]:5100"), "::1");
  // The limit counts bytes but never cuts a two-byte character: a limit of 2 stops before it, and
  // a limit of 3 includes it.
  EXPECT_EQ(Utf8Prefix("h\xc3\xa9llo", 2), "h");
  EXPECT_EQ(Utf8Prefix("h\xc3\xa9llo", 3), "h\xc3\xa9");
  EXPECT_EQ(Utf8Prefix("short", 100), "short");
}

}  // namespace
}  // namespace qv::report
