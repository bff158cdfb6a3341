#include "stats/rate_detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace qv::stats::ratedetector {
namespace {

using WallTime = Detector::WallTime;

constexpr int64_t kT0 = 1'602'000'000;  // a bucket boundary: 90 * 17,800,000

WallTime At(int64_t unix_seconds) { return WallTime(std::chrono::seconds(unix_seconds)); }

// Feeds `per_second` once in every second of one whole bucket starting at `start`.
void FeedBucket(Detector& d, int64_t start, double per_second) {
  for (int64_t s = 0; s < Detector::kBucketWidth; ++s) d.Inc(per_second, At(start + s));
}

TEST(RateDetector, ASteadyRateAboveTheThresholdIsHighFromTheEndOfTheFourthBucket) {
  struct Expect {
    bool high;
    double rate;
    const char* text;
  };
  // The state during bucket b, i.e. after the first increment of b closed bucket b - 1.
  const std::vector<Expect> by_bucket = {
      {false, 0, "0.00\t0.00\t0\tfalse"},  {false, 9, "20.00\t20.00\t0\tfalse"},
      {false, 9, "20.00\t0.00\t1\tfalse"}, {false, 9, "20.00\t0.00\t2\tfalse"},
      {true, 20, "20.00\t0.00\t3\ttrue"},  {true, 20, "20.00\t0.00\t4\ttrue"},
      {true, 20, "20.00\t0.00\t5\ttrue"},
  };
  Detector d = Detector::New(10, At(kT0));
  for (int64_t s = 0; s < 7 * Detector::kBucketWidth; ++s) {
    d.Inc(20, At(kT0 + s));
    const Expect& e = by_bucket[s / Detector::kBucketWidth];
    ASSERT_EQ(d.HighRate(), e.high) << "second " << s;
    ASSERT_EQ(d.Rate(), e.rate) << "second " << s;
    ASSERT_EQ(d.RealRate(), s < Detector::kBucketWidth ? 0 : 20) << "second " << s;
    ASSERT_EQ(d.String(), e.text) << "second " << s;
  }
}

TEST(RateDetector, AFallOfMoreThanHalfAtABucketChangeIsNotHigh) {
  struct Case {
    const char* name;
    std::vector<double> buckets;  // per-second value in each bucket
    bool high_in_last;            // HighRate() during the bucket after the last one listed
    double rate_in_last;
  };
  const std::vector<Case> cases = {
      {"steady", {20, 20, 20, 20}, true, 20},
      {"fall of 1 after three over", {20, 20, 20, 20, 19}, false, 9},
      {"recovered once the fall stops", {20, 20, 20, 20, 19, 19}, true, 19},
      {"fall of exactly 0.5", {20, 20, 20, 20, 19.5}, false, 9},
      {"fall of 0.25", {20, 20, 20, 20, 19.75}, true, 19.75},
      {"a rise counts", {11, 12, 30, 40}, true, 40},
      {"one bucket under resets the run", {20, 20, 20, 5, 20, 20}, false, 9},
      {"at the threshold counts as over", {10, 10, 10, 10}, true, 10},
      {"below stays as it is", {20, 20, 20, 20, 7}, false, 7},
  };
  for (const Case& c : cases) {
    Detector d = Detector::New(10, At(kT0));
    int64_t start = kT0;
    for (double v : c.buckets) {
      FeedBucket(d, start, v);
      start += Detector::kBucketWidth;
    }
    d.Inc(0, At(start));  // closes the last bucket
    EXPECT_EQ(d.HighRate(), c.high_in_last) << c.name << ": " << d.String();
    EXPECT_EQ(d.Rate(), c.rate_in_last) << c.name;
  }
}

TEST(RateDetector, AveragesOverTheSecondsThatHadIncrementsAndSkipsEmptyBuckets) {
  Detector d = Detector::New(10, At(kT0));
  d.Inc(5, At(kT0 + 3));
  d.Inc(5, At(kT0 + 3));    // same second: one second of 10
  d.Inc(30, At(kT0 + 50));  // another second
  d.Inc(1, At(kT0 + 40));   // earlier within the bucket: value counts, no new second
  d.Inc(0, At(kT0 + 89));   // a zero still counts its second
  // Five silent buckets later: the next increment closes bucket 0, which averaged 41 / 3.
  d.Inc(0, At(kT0 + 6 * Detector::kBucketWidth + 7));
  EXPECT_DOUBLE_EQ(d.RealRate(), 41.0 / 3);
  EXPECT_EQ(d.Rate(), 9);  // over the threshold, not yet high
  // Fractions of a second belong to their whole second.
  d.Inc(2, At(kT0 + 6 * Detector::kBucketWidth + 7) + std::chrono::milliseconds(900));
  d.Inc(0, At(kT0 + 7 * Detector::kBucketWidth));
  EXPECT_EQ(d.RealRate(), 2);
}

TEST(RateDetector, PrimedAfterTwoBucketsOrFourWhenARunOverTheThresholdIsUnderWay) {
  const int64_t created = kT0 + 17;  // priming counts from creation, not from bucket boundaries
  Detector quiet = Detector::New(10, At(created));
  quiet.Inc(1, At(created + 1));
  EXPECT_FALSE(quiet.Primed(At(created)));
  EXPECT_FALSE(quiet.Primed(At(created + 179)));
  EXPECT_TRUE(quiet.Primed(At(created + 180)));
  EXPECT_TRUE(quiet.Primed(At(created + 1000)));

  Detector busy = Detector::New(10, At(kT0));
  FeedBucket(busy, kT0, 20);
  FeedBucket(busy, kT0 + 90, 20);
  busy.Inc(20, At(kT0 + 180));  // one bucket change saw 20 >= 10
  EXPECT_FALSE(busy.Primed(At(kT0 + 180)));
  EXPECT_FALSE(busy.Primed(At(kT0 + 359)));
  EXPECT_TRUE(busy.Primed(At(kT0 + 360)));
}

}  // namespace
}  // namespace qv::stats::ratedetector
