/*
 * Turns increments into one average per 90-second bucket and counts the bucket changes in a row at
 * which the previous average reached the threshold. Only Inc changes state; the other methods read
 * what it leaves.
 */
#include "stats/rate_detector.h"

#include "base/format.h"

namespace qv::stats::ratedetector {

namespace {
constexpr int64_t kHighIterations = 3;
constexpr double kMaxFall = -0.5;
constexpr int64_t kMinBuckets = 2;
constexpr int64_t kSettledBuckets = 4;
}  // namespace

int64_t Detector::unixSeconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Detector Detector::New(double threshold, WallTime now) {
  Detector d;
  d.threshold_ = threshold;
  d.starting_time_ = unixSeconds(now);
  return d;
}

void Detector::Inc(double x, WallTime now) {
  const int64_t t = unixSeconds(now);
  // Buckets align to multiples of 90 Unix seconds, not to creation: seconds 179 and 180 fall in
  // buckets 1 and 2. The first Inc at a real time always closes bucket 0, with average 0.
  if (t / bucket_width_ != current_time_ / bucket_width_) {
    // The test looks at the bucket before the one just ended: a jump is confirmed one bucket late.
    if (previous_avg_rate_ >= threshold_) {
      ++iterations_over_threshold_;
    } else {
      iterations_over_threshold_ = 0;
    }
    // 30 added over 3 distinct seconds gives 10, however many of the bucket's 90 seconds had no
    // increment.
    const double avg = num_seconds_ != 0 ? current_value_ / num_seconds_ : 0;
    decay_ = avg - previous_avg_rate_;
    previous_avg_rate_ = avg;
    num_seconds_ = 0;
    current_value_ = 0;
  }
  current_value_ += x;
  if (current_time_ < t) ++num_seconds_;
  current_time_ = t;
}

bool Detector::Primed(WallTime now) const {
  const int64_t buckets = (unixSeconds(now) - starting_time_) / bucket_width_;
  return buckets >= kMinBuckets && (buckets >= kSettledBuckets || iterations_over_threshold_ == 0);
}

// A fall from 12 to 11.6 still counts as high; one to 11.4 does not.
bool Detector::HighRate() const { return iterations_over_threshold_ >= kHighIterations && decay_ > kMaxFall; }

double Detector::Rate() const {
  if (!HighRate() && previous_avg_rate_ >= threshold_) return threshold_ - 1;
  return previous_avg_rate_;
}

std::string Detector::String() const {
  return qv::Sprintf("%0.2f\t%0.2f\t%d\t%v", previous_avg_rate_, decay_, iterations_over_threshold_,
                     HighRate());
}

}  // namespace qv::stats::ratedetector
