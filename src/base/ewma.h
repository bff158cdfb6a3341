#pragma once
// Exponentially weighted moving averages: a fixed one of age 30 and one with a chosen decay and a
// warm-up. The task guard estimates panic rates with them.

#include <cstdint>
#include <memory>

namespace qv::ewma {

// A moving average of the values added to it. Not synchronised: one owner at a time.
class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  // Replaces the current average.
  virtual void Set(double x) = 0;
  virtual double Value() const = 0;
};

// The average of age 30: each value weighs 2/31. The first value (or any value while the average
// stands at exactly 0) sets it outright, so there is no warm-up.
class SimpleEWMA final : public MovingAverage {
 public:
  static constexpr double kAge = 30;

  void Add(double x) override;
  void Set(double x) override { value_ = x; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// An average with weight `decay` for each new value. The first kWarmupSamples values are only summed;
// the next one starts the average from their mean. Value() reads 0 until then, unless Set() ended the
// warm-up early.
class VariableEWMA final : public MovingAverage {
 public:
  static constexpr uint8_t kWarmupSamples = 10;

  explicit VariableEWMA(double decay) : decay_(decay) {}

  void Add(double x) override;
  void Set(double x) override;
  double Value() const override { return count_ > kWarmupSamples ? value_ : 0; }

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;  // values added, saturating at kWarmupSamples + 1
};

// The average for a window of `age` samples (seconds, for a per-second rate): SimpleEWMA when age is
// exactly SimpleEWMA::kAge, else VariableEWMA with decay 2 / (1 + age).
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace qv::ewma
