#include "host/ts.h"

#include <gtest/gtest.h>

namespace qv::host {
namespace {

constexpr std::uint32_t kWholeMinute = 1616419500;  // 2021-03-22 13:25:00 UTC

TEST(TsTest, NowAndTime) {
  FakeClock clock(Clock::WallTime(std::chrono::seconds(kWholeMinute + 28)) + std::chrono::milliseconds(999));
  EXPECT_EQ(Ts::Now(clock).Unix(), kWholeMinute + 28);  // whole seconds, not rounded
  EXPECT_EQ(Ts(kWholeMinute).Time(), Clock::WallTime(std::chrono::seconds(kWholeMinute)));
  EXPECT_EQ(Ts(kWholeMinute).String(), "1616419500");
  EXPECT_LT(Ts(1), Ts(2));
}

// h is the first four bytes of `printf '\xHH\xHH\xHH\xHH' | md5sum` over the big-endian t + seed.
TEST(TsTest, RandomlyWithinNextKnownValues) {
  struct Case {
    std::uint32_t t;
    std::optional<std::uint32_t> seed;
    std::uint32_t span;
    std::uint32_t want;
  } cases[] = {
      {kWholeMinute, std::nullopt, 60, kWholeMinute + 9},  // 60589aac -> 1c013ab1 = 469842609, mod 60 = 9
      {kWholeMinute, 7, 60, kWholeMinute + 41},            // 60589ab3 -> edc8bda5 = 3989355941, mod 60 = 41
      {0, std::nullopt, 1000, 564},                         // 00000000 -> f1d3ff84 = 4057202564
      {0xffffffffu, 1, 10, 3},                              // t + seed wraps to 0: h mod 10 = 4, t + 4 wraps
      {kWholeMinute, std::nullopt, 1, kWholeMinute},
      {kWholeMinute, std::nullopt, 0, kWholeMinute},        // no window: the time stamp itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ts(c.t).RandomlyWithinNext(c.span, c.seed).Unix(), c.want) << c.t << " span " << c.span;
  }
}

TEST(TsTest, RandomlyWithinNextStaysInTheMinute) {
  for (std::uint32_t t = kWholeMinute; t < kWholeMinute + 60 * 500; t += 60) {
    for (std::uint32_t seed : {0u, 1u, 12345u}) {
      Ts r = Ts(t).RandomlyWithinNext(60, seed);
      EXPECT_GE(r.Unix(), t);
      EXPECT_LE(r.Unix(), t + 59);
      EXPECT_EQ(r, Ts(t).RandomlyWithinNext(60, seed));
    }
  }
}

}  // namespace
}  // namespace qv::host
