#pragma once
// A detector of a sustained high rate: per-second counts averaged over 90-second buckets.

#include <chrono>
#include <cstdint>
#include <string>

namespace qv::stats::ratedetector {

// Averages the increments of each 90-second bucket over the seconds in which increments arrived, and
// declares the rate high once the average of the previous bucket was at or above the threshold at
// three bucket changes in a row and did not fall by more than 0.5 at the last one. A bucket in which
// nothing arrives does not exist: the next increment closes whatever bucket was current.
//
// Time is always passed in (wall time, e.g. Clock::Now()) and used in whole Unix seconds.
// Owned by one task; no locking.
class Detector {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  static constexpr int64_t kBucketWidth = 90;

  // A detector with the given threshold (per second), created at `now`.
  static Detector New(double threshold, WallTime now);

  // Adds `x` at time `now`.
  void Inc(double x, WallTime now);

  // At least two whole buckets have passed since creation, and either four have or no bucket change
  // has yet seen the previous average over the threshold.
  bool Primed(WallTime now) const;
  bool HighRate() const;
  // The average of the last completed bucket; held below the threshold (at threshold - 1) until the
  // rate is declared high.
  double Rate() const;
  // The average of the last completed bucket, as it is.
  double RealRate() const { return previous_avg_rate_; }
  // "%0.2f\t%0.2f\t%d\t%v": previous average, decay, iterations over threshold, HighRate().
  std::string String() const;

 private:
  static int64_t unixSeconds(WallTime t);

  double threshold_ = 0;
  int64_t bucket_width_ = kBucketWidth;
  int64_t starting_time_ = 0;
  int64_t current_time_ = 0;  // Unix seconds of the latest increment, 0 before the first
  double current_value_ = 0;  // sum of the current bucket's increments
  double num_seconds_ = 0;    // distinct seconds with increments in the current bucket
  double previous_avg_rate_ = 0;
  double decay_ = 0;  // change of previous_avg_rate_ at the last bucket change
  int64_t iterations_over_threshold_ = 0;
};

}  // namespace qv::stats::ratedetector
