#include "stats/tag_rate_detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qv::stats::tagrate {
namespace {

using WallTime = Detector::WallTime;

constexpr uint32_t kT0 = 1'602'000'000;  // a bucket boundary

WallTime At(int64_t unix_seconds) { return WallTime(std::chrono::seconds(unix_seconds)); }

Detector Make(double max_rate = 10) {
  auto d = Detector::NewDetector(7500, 60, max_rate, At(kT0));
  EXPECT_TRUE(d.ok()) << d.err.Message();
  return std::move(d.value);
}

TEST(TagRateDetector, ATagIsNewAgainOnceTheTimeThresholdHasPassed) {
  struct Case {
    uint32_t offset;  // seconds after the first sighting
    bool is_new;
  };
  const std::vector<Case> cases = {{0, false}, {30, false}, {59, false},
                                   {60, true}, {61, true},  {3600, true}};
  for (const Case& c : cases) {
    Detector d = Make();
    EXPECT_TRUE(d.AddTag("app", "billing", kT0));
    EXPECT_EQ(d.AddTag("app", "billing", kT0 + c.offset), c.is_new) << "after " << c.offset << " s";
  }
  // The window counts from the last sighting, not the first.
  Detector d = Make();
  d.AddTag("app", "billing", kT0);
  EXPECT_FALSE(d.AddTag("app", "billing", kT0 + 50));
  EXPECT_FALSE(d.AddTag("app", "billing", kT0 + 100));
  // The name is part of the tag.
  EXPECT_TRUE(d.AddTag("team", "billing", kT0 + 100));
}

TEST(TagRateDetector, OnlyNewTagsFeedTheRate) {
  Detector churn = Make();
  Detector steady = Make();
  int serial = 0;
  for (uint32_t s = 0; s < 5 * 90; ++s) {
    for (int i = 0; i < 20; ++i) {
      churn.AddTag("id", std::to_string(serial++), kT0 + s);  // 20 new tags a second
      steady.AddTag("id", std::to_string(i), kT0 + s);        // the same 20, over and over
    }
  }
  churn.AddTag("id", "last", kT0 + 5 * 90);
  steady.AddTag("id", "last", kT0 + 5 * 90);
  EXPECT_TRUE(churn.HighRate());
  EXPECT_EQ(churn.RealRate(), 20);
  // The repeats never age past 60 s, so only the first second fed the rate: one bucket of 20 per second,
  // closed by the last tag, with no run of buckets over the threshold.
  EXPECT_FALSE(steady.HighRate());
  EXPECT_EQ(steady.RealRate(), 20);
  EXPECT_TRUE(steady.Primed(At(kT0 + 5 * 90)));
}

TEST(TagRateDetector, SketchSizeFollowsTheRateAndAbsurdRatesAreRefused) {
  const int64_t default_rows = LastSeen32PSketch::NewSketch(7500).value.Layout().RowSize(0);
  EXPECT_EQ(Make(10).Sketch().Layout().RowSize(0), default_rows);  // 2 * 10 * 60 is below the slots
  EXPECT_EQ(Make(1000).Sketch().Layout().RowSize(0),
            LastSeen32PSketch::NewSketch(120000).value.Layout().RowSize(0));
  EXPECT_EQ(Make(std::nan("")).Sketch().Layout().RowSize(0), default_rows);
  for (double rate : {1e6, 1e300, std::numeric_limits<double>::infinity()}) {
    auto refused = Detector::NewDetector(7500, 60, rate, At(kT0));
    ASSERT_FALSE(refused.ok()) << rate;
    EXPECT_EQ(refused.err.Message(), "NewSketch unsupported size");
  }
}

}  // namespace
}  // namespace qv::stats::tagrate
