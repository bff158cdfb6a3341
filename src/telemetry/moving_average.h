#pragma once
// The moving record of a subscriber's last 32 delivery outcomes (on time or lost).

#include <bit>
#include <cstdint>

namespace qv::telemetry {

// A 32-bit shift register of outcomes: each new one enters at bit 0 after a shift left, 1 for a tick
// read in time, 0 for a lost one. Not synchronised: the owner's lock guards it.
struct MovingAverage {
  static constexpr std::uint32_t kMaxSamples = 31;

  std::uint32_t val = 0;
  // Outcomes recorded, saturating at kMaxSamples: once it stands there, the register is full of real
  // outcomes from the next record on.
  std::uint32_t samples = 0;

  void Record(bool on_time) {
    val = (val << 1) | (on_time ? 1U : 0U);
    if (samples < kMaxSamples) ++samples;
  }

  // Set bits times 100 over 32, truncated: 24 of 32 gives 75, 23 gives 71.
  int PercentSuccess() const { return std::popcount(val) * 100 / 32; }
};

}  // namespace qv::telemetry
