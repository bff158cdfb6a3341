#include "stats/quantile_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace qv::stats::quantile {
namespace {

Stream P99() {
  auto s = NewTargeted({0.99});
  EXPECT_TRUE(s.ok()) << s.err.Message();
  return std::move(s.value);
}

TEST(QuantileStream, SmallSetsAreReadFromTheSortedBuffer) {
  Stream s = P99();
  EXPECT_EQ(s.Query(0.99), 0);  // empty
  s.Insert(42);
  for (double q : {0.0, 0.01, 0.5, 0.99, 1.0}) EXPECT_EQ(s.Query(q), 42) << q;

  Stream ten = P99();
  for (double v : {7, 3, 10, 1, 5, 9, 2, 8, 6, 4}) ten.Insert(v);
  EXPECT_EQ(ten.Query(0.99), 10);  // the nearest rank: ceil(10 * 0.99) = 10
  EXPECT_EQ(ten.Query(0.5), 5);
  EXPECT_EQ(ten.Query(0.05), 1);
  EXPECT_EQ(ten.Query(0), 1);

  Stream two = P99();
  two.Insert(100);
  two.Insert(1);
  EXPECT_EQ(two.Query(0.99), 100);  // not the smaller of the two
  EXPECT_EQ(two.Query(0.5), 1);
  EXPECT_EQ(ten.Count(), 10);
  EXPECT_TRUE(ten.Summary().empty());
}

TEST(QuantileStream, OutOfRangeQueriesAreHeldToTheEnds) {
  Stream s = P99();
  for (int v = 1; v <= 10; ++v) s.Insert(v);
  EXPECT_EQ(s.Query(1.5), 10);
  EXPECT_EQ(s.Query(-1), 1);
  EXPECT_EQ(s.Query(std::nan("")), 1);
  for (int v = 11; v <= 1200; ++v) s.Insert(v);  // past the fast path
  EXPECT_EQ(s.Query(7), 1200);
  EXPECT_EQ(s.Query(-7), s.Query(0));
}

TEST(QuantileStream, TheBufferFlushesAtItsFiveHundredthValue) {
  Stream s = P99();
  for (int v = 1; v <= 499; ++v) s.Insert(v);
  EXPECT_EQ(s.Buffered(), 499u);
  EXPECT_TRUE(s.Summary().empty());
  s.Insert(500);
  EXPECT_EQ(s.Buffered(), 0u);
  // Below the 0.99 target the invariant is 2 * (n - r): the compress folds everything into the largest.
  ASSERT_EQ(s.Summary().size(), 1u);
  EXPECT_EQ(s.Summary()[0].Value, 500);
  EXPECT_EQ(s.Summary()[0].Width, 500);
  EXPECT_EQ(s.Count(), 500);
}

TEST(QuantileStream, OneThousandValuesInAnyOrderFoldIntoOneSample) {
  std::vector<double> values(1000);
  std::iota(values.begin(), values.end(), 1);
  std::mt19937_64 rng(7);
  for (const char* order : {"ascending", "descending", "shuffled"}) {
    if (std::string(order) == "descending") std::reverse(values.begin(), values.end());
    if (std::string(order) == "shuffled") std::shuffle(values.begin(), values.end(), rng);
    Stream s = P99();
    for (double v : values) s.Insert(v);
    ASSERT_EQ(s.Summary().size(), 1u) << order;
    EXPECT_EQ(s.Query(0.99), 1000) << order;
    EXPECT_EQ(s.Count(), 1000) << order;
  }
}

TEST(QuantileStream, ValuesArrivingBelowAFoldedSummaryKeepTheAnswerNearTheTarget) {
  Stream s = P99();
  for (int v = 1; v <= 1000; ++v) s.Insert(v);  // folds into the one sample 1000
  for (int v = 1; v <= 499; ++v) s.Insert(v);   // buffered, merged below it by the query
  // Exact: 1499 values, the 0.99 rank 1484.01 holds 985; 15 ranks either way reach 970 and 1000.
  const double answer = s.Query(0.99);
  EXPECT_GE(answer, 970);
  EXPECT_LE(answer, 1000);
}

TEST(QuantileStream, QueriesBetweenInsertsDoNotStopTheCompression) {
  Stream s = P99();
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> d(0, 1000);
  std::vector<double> seen;
  for (int i = 0; i < 20000; ++i) {
    seen.push_back(d(rng));
    s.Insert(seen.back());
    s.Query(0.99);  // merges the one buffered value each time: the buffer never fills
  }
  EXPECT_LT(s.Summary().size(), Stream::kBufferCap);
  EXPECT_EQ(s.Count(), 20000);
  std::sort(seen.begin(), seen.end());
  EXPECT_GE(s.Query(0.99), seen[static_cast<std::size_t>(0.98 * 20000)]);
}

TEST(QuantileStream, ResetForgetsEverything) {
  Stream s = P99();
  for (int v = 0; v < 1234; ++v) s.Insert(v);
  s.Reset();
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_TRUE(s.Summary().empty());
  s.Insert(3);
  EXPECT_EQ(s.Query(0.99), 3);  // the fast path again
}

TEST(QuantileStream, NaNIsIgnoredAndBadSettingsAreRefused) {
  Stream s = P99();
  for (int v = 0; v < 600; ++v) s.Insert(v % 3 == 0 ? std::nan("") : v);
  EXPECT_EQ(s.Count(), 400);

  for (double q : {0.0, 1.0, -0.5, std::nan("")}) {
    auto bad = NewTargeted({0.5, q});
    ASSERT_FALSE(bad.ok()) << q;
    EXPECT_NE(bad.err.Message().find("is not strictly between 0 and 1"), std::string::npos);
  }
  for (double e : {0.0, -0.01, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_TRUE(s.SetEpsilon(e)) << e;
    EXPECT_EQ(s.Epsilon(), Stream::kDefaultEpsilon);
  }
  EXPECT_FALSE(s.SetEpsilon(0.001));
  EXPECT_EQ(s.Epsilon(), 0.001);
}

// The distance, in ranks, from the exact q-quantile of `sorted` to the nearest rank that `answer` holds
// there (values repeat, so one value may hold a range of ranks); infinity when `answer` is not a value.
double RankError(const std::vector<double>& sorted, double q, double answer) {
  const double lo =
      static_cast<double>(std::lower_bound(sorted.begin(), sorted.end(), answer) - sorted.begin()) + 1;
  const double hi =
      static_cast<double>(std::upper_bound(sorted.begin(), sorted.end(), answer) - sorted.begin());
  if (hi < lo) return std::numeric_limits<double>::infinity();
  const double want = q * static_cast<double>(sorted.size());
  return std::max({0.0, lo - want, want - hi});
}

// The rank error the summary promises for target q. Just below a target the invariant lets a sample
// span 2 * epsilon * (n - r) / (1 - q) ranks, a little more than the 2 * epsilon * n at the target, so
// an answer may fall short by epsilon * n / (1 - 2 * epsilon / (1 - q)). With epsilon at least 1 - q
// the query's allowance reaches the top rank and the shortfall cannot happen. The query also rounds the
// target rank and its allowance up, one rank each.
double Allowance(double q, double epsilon, std::size_t n) {
  const double slack = 2 * epsilon / (1 - q);
  const double factor = epsilon >= (1 - q) * (1 - 1e-9) ? 1 : 1 / (1 - slack);  // 1 - 0.99 is not 0.01
  return epsilon * static_cast<double>(n) * factor + 2;
}

struct DataSet {
  const char* name;
  std::function<std::vector<double>(std::size_t n, std::mt19937_64& rng)> make;
};

std::vector<DataSet> DataSets() {
  return {
      {"uniform",
       [](std::size_t n, std::mt19937_64& rng) {
         std::uniform_real_distribution<double> d(0, 1e6);
         std::vector<double> v(n);
         for (double& x : v) x = d(rng);
         return v;
       }},
      {"ascending",
       [](std::size_t n, std::mt19937_64&) {
         std::vector<double> v(n);
         std::iota(v.begin(), v.end(), 0);
         return v;
       }},
      {"descending",
       [](std::size_t n, std::mt19937_64&) {
         std::vector<double> v(n);
         std::iota(v.rbegin(), v.rend(), 0);
         return v;
       }},
      {"all equal", [](std::size_t n, std::mt19937_64&) { return std::vector<double>(n, 250000); }},
      {"heavy tail (Pareto 1.1)",
       [](std::size_t n, std::mt19937_64& rng) {
         std::uniform_real_distribution<double> u(0, 1);
         std::vector<double> v(n);
         for (double& x : v) x = 1000 / std::pow(1 - u(rng), 1 / 1.1);
         return v;
       }},
      {"few distinct values",
       [](std::size_t n, std::mt19937_64& rng) {
         std::uniform_int_distribution<int> d(0, 4);
         std::vector<double> v(n);
         for (double& x : v) x = d(rng) * 1000;
         return v;
       }},
      {"descending blocks of ascending runs",  // every buffer lands below the summary
       [](std::size_t n, std::mt19937_64&) {
         std::vector<double> v(n);
         for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>((n - i / 500 * 500) * 1000 + i % 500);
         return v;
       }},
      {"sawtooth",
       [](std::size_t n, std::mt19937_64&) {
         std::vector<double> v(n);
         for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i % 997);
         return v;
       }},
  };
}

TEST(QuantileStream, TargetsStayWithinTheErrorBoundOfTheExactQuantiles) {
  struct Setting {
    std::vector<double> targets;
    double epsilon;
  };
  const std::vector<Setting> settings = {
      {{0.99}, 0.01},
      {{0.99}, 0.001},
      {{0.5, 0.9, 0.99}, 0.01},
      {{0.01, 0.5}, 0.005},
  };
  const std::vector<std::size_t> sizes = {1, 9, 499, 500, 501, 1000, 1499, 7777, 60000};
  std::mt19937_64 rng(20240611);
  for (const DataSet& set : DataSets()) {
    for (const std::size_t n : sizes) {
      const std::vector<double> data = set.make(n, rng);
      std::vector<double> sorted = data;
      std::sort(sorted.begin(), sorted.end());
      for (const Setting& setting : settings) {
        auto made = NewTargeted(setting.targets);
        ASSERT_TRUE(made.ok());
        Stream s = std::move(made.value);
        ASSERT_FALSE(s.SetEpsilon(setting.epsilon));
        for (double v : data) s.Insert(v);
        ASSERT_EQ(s.Count(), static_cast<int64_t>(n));
        for (double q : setting.targets) {
          const double bound = Allowance(q, setting.epsilon, n);
          const double err = RankError(sorted, q, s.Query(q));
          EXPECT_LE(err, bound) << set.name << ", n " << n << ", q " << q << ", epsilon " << setting.epsilon;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv::stats::quantile
