/*
 * Tests turning TimePoints into text: TimeString in an explicit FixedZone or in the local zone,
 * the log stamps, a UTC minute stamp, and conversions to and from whole Unix seconds. At builds a
 * TimePoint from seconds and nanoseconds since the epoch, cast to TimePoint's own duration.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

qv::TimePoint At(std::int64_t secs, std::int64_t nanos) {
  return qv::TimePoint(
      std::chrono::duration_cast<qv::TimePoint::duration>(seconds(secs) + nanoseconds(nanos)));
}

// Expected texts are the reference implementation's for the same instants and zones.
TEST(TimeString, InAGivenZone) {
  struct Case {
    std::int64_t secs, nanos;
    qv::FixedZone zone;
    const char* want;
  };
  // Fractions keep only their significant digits (.5, .12) and vanish when zero. A zone with an
  // empty name prints its offset where the name would go.
  const Case cases[] = {
      {1136239445, 0, {"MST", -25200}, "2006-01-02 15:04:05 -0700 MST"},
      {1136239445, 123456789, {"MST", -25200}, "2006-01-02 15:04:05.123456789 -0700 MST"},
      {1136239445, 500000000, {"UTC", 0}, "2006-01-02 22:04:05.5 +0000 UTC"},
      {1136239445, 1, {"UTC", 0}, "2006-01-02 22:04:05.000000001 +0000 UTC"},
      {1136239445, 120000000, {"", 19800}, "2006-01-03 03:34:05.12 +0530 +0530"},
      {1136239445, 0, {"", -12600}, "2006-01-02 18:34:05 -0330 -0330"},
      {-1, 500000000, {"UTC", 0}, "1969-12-31 23:59:59.5 +0000 UTC"},
      {0, 0, {"UTC", 0}, "1970-01-01 00:00:00 +0000 UTC"},
      {951782400, 0, {"UTC", 0}, "2000-02-29 00:00:00 +0000 UTC"},
      {4107542400, 0, {"CET", 3600}, "2100-03-01 01:00:00 +0100 CET"},
  };
  for (const Case& c : cases) EXPECT_EQ(qv::TimeString(At(c.secs, c.nanos), c.zone), c.want) << c.secs;
  EXPECT_EQ(qv::TimeString(At(0, 0), qv::FixedZone::Utc()), "1970-01-01 00:00:00 +0000 UTC");
}

// Local time follows TZ; a POSIX rule needs no zone files and switches between summer and winter.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
    // A POSIX rule: CET is one hour east of UTC, and CEST runs from the last Sunday of March to
    // the last Sunday of October at 03:00.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(LocalTime, DefaultTextAndLogStamp) {
  const qv::TimePoint summer = At(1625142605, 0);
  // This is 23:59:59.999 UTC on 24 December, which is 00:59:59.999 CET on the 25th. LogStamp drops
  // the fraction.
  const qv::TimePoint winter = At(1640390399, 999000000);
  EXPECT_EQ(qv::TimeString(summer), "2021-07-01 14:30:05 +0200 CEST");
  EXPECT_EQ(qv::TimeString(winter), "2021-12-25 00:59:59.999 +0100 CET");
  EXPECT_EQ(qv::LogStamp(summer), "2021/07/01 14:30:05");
  EXPECT_EQ(qv::LogStamp(winter), "2021/12/25 00:59:59");

  std::string line = "x ";
  qv::AppendLogStamp(line, summer);
  EXPECT_EQ(line, "x 2021/07/01 14:30:05");
}

TEST_F(LocalTime, MinuteStampIsUtc) {
  // Even with TZ set to CET the stamp stays in UTC: 1616419559 is 13:25:59 UTC, shown to the
  // minute.
  EXPECT_EQ(qv::UtcMinuteStamp(At(1616419559, 0)), "20210322.1325");
  EXPECT_EQ(qv::UtcMinuteStamp(At(1640390399, 999000000)), "20211224.2359");
}

TEST(UnixSeconds, RoundsDownAndBack) {
  EXPECT_EQ(qv::UnixSeconds(At(1616419559, 999999999)), 1616419559);
  // UnixSeconds rounds down, so -1.5 s gives -2, not the -1 that truncation toward zero would
  // give.
  EXPECT_EQ(qv::UnixSeconds(At(-2, 500000000)), -2);
  EXPECT_EQ(qv::UnixSeconds(At(-1, 0)), -1);
  EXPECT_EQ(qv::FromUnixSeconds(1616419559), At(1616419559, 0));
  EXPECT_EQ(qv::UnixSeconds(qv::FromUnixSeconds(-5)), -5);
}

}  // namespace
