/*
 * Implements the fixed-age and decaying averages and chooses between them by age.
 */
#include "base/ewma.h"

namespace qv::ewma {

namespace {
// With kAge 30 this is 2/31, about 0.0645.
constexpr double kSimpleDecay = 2 / (SimpleEWMA::kAge + 1);
}  // namespace

void SimpleEWMA::Add(double x) {
  // An average of exactly 0 is treated as having no value yet.
  if (value_ == 0) {
    value_ = x;
  } else {
    value_ = (x * kSimpleDecay) + (value_ * (1 - kSimpleDecay));
  }
}

void VariableEWMA::Add(double x) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += x;
  } else if (count_ == kWarmupSamples) {
    // On the eleventh value, the sum of the first ten becomes their mean, and then the new value
    // is blended in.
    ++count_;
    value_ /= kWarmupSamples;
    value_ = (x * decay_) + (value_ * (1 - decay_));
  } else {
    value_ = (x * decay_) + (value_ * (1 - decay_));
  }
}

void VariableEWMA::Set(double x) {
  value_ = x;
  // Ends the warm-up so that Value() returns the value just set.
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == SimpleEWMA::kAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (1 + age));
}

}  // namespace qv::ewma
