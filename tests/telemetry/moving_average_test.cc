/*
 * Checks MovingAverage, which shifts each outcome into bit 0 of a 32-bit history and keeps a
 * sample count capped at 31. It reports the truncated percent of successes among the last 32
 * outcomes: 23 of 32 is 71.875, giving 71.
 */
#include "telemetry/moving_average.h"

#include <gtest/gtest.h>

namespace qv::telemetry {
namespace {

TEST(MovingAverageTest, PercentOfTheLast32OutcomesTruncated) {
  struct Case {
    const char* name;
    int on_time;  // recorded first
    int lost;     // recorded after
    int want;
  };
  const Case cases[] = {
      {"all on time", 32, 0, 100},
      {"24 of 32", 24, 8, 75},
      {"23 of 32 truncates", 23, 9, 71},
      {"half", 16, 16, 50},
      {"one", 1, 31, 3},
      {"none", 0, 32, 0},
      {"only the last 32 count", 40, 16, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovingAverage m;
    for (int i = 0; i < c.on_time; ++i) m.Record(true);
    for (int i = 0; i < c.lost; ++i) m.Record(false);
    EXPECT_EQ(m.PercentSuccess(), c.want);
  }
}

TEST(MovingAverageTest, NewestOutcomeEntersAtBitZeroAndSamplesSaturateAt31) {
  MovingAverage m;
  m.Record(true);
  m.Record(false);
  // The earlier true moved to bit 1 when the false entered at bit 0.
  EXPECT_EQ(m.val, 0b10U);
  EXPECT_EQ(m.samples, 2U);
  for (int i = 0; i < 40; ++i) m.Record(true);
  EXPECT_EQ(m.samples, 31U);
  EXPECT_EQ(m.val, 0xFFFFFFFFU);
}

}  // namespace
}  // namespace qv::telemetry
