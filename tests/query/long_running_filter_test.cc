/*
 * Tests LongRunningFilter, which adds 0x06 when an event's duration is strictly above the
 * threshold in seconds. It adds 0x20 when the duration is exactly 0 or 1000 ns. Other durations,
 * negative ones included, leave the verdict unchanged.
 */
#include "query/long_running_filter.h"

#include <gtest/gtest.h>

#include "test_event.h"

namespace qv::query {
namespace {

using namespace std::chrono_literals;
using testing::TestEvent;

TEST(LongRunningFilter, SamplesSlowRequestsAndMarksUntimedOnes) {
  struct Case {
    double threshold;
    std::chrono::nanoseconds duration;
    uint8_t want;
  };
  const Case cases[] = {
      {1.0, 1500ms, 0x06},
      {1.0, 1s, 0},           // not above the threshold
      {1.0, 1s + 1ns, 0x06},  // the nanosecond remainder counts
      {1.0, 999ms, 0},
      {1.0, 0ns, 0x20},     // untimed
      {1.0, 1000ns, 0x20},  // the 1 µs placeholder
      {1.0, 999ns, 0},
      {1.0, 1001ns, 0},
      {1.0, -5s, 0},
      {0.0005, 1000ns, 0x20},  // below this threshold too
      {0.0005, 600us, 0x06},
      {3600.0, 3600s + 1ns, 0x06},
      {1e12, std::chrono::nanoseconds(INT64_MAX), 0},
  };
  for (const Case& c : cases) {
    // Each case gets a new filter built with that case's threshold in seconds.
    LongRunningFilter filter(c.threshold);
    TestEvent event;
    event.duration = c.duration;
    EXPECT_EQ(filter.Check(testing::At(testing::kMinuteStart), event, Result()).Bits(), c.want)
        << c.threshold << " " << c.duration.count();
  }
}

TEST(LongRunningFilter, AddsToEarlierBits) {
  LongRunningFilter filter(1.0);
  TestEvent event;
  event.duration = 2s;
  // The marks are added to the prior bits, so 0x20 with 0x06 gives 0x26.
  EXPECT_EQ(filter.Check(testing::At(testing::kMinuteStart), event, Result(0x20)).Bits(), 0x26);
}

}  // namespace
}  // namespace qv::query
