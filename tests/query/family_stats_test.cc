/*
 * Tests addSpecimens, which writes a family's fields into a telemetry sample as count points named
 * by the prefix plus a suffix, multiplied by the given scale, and then resets the family so that
 * idle() reports true. A reset family writes nothing on the next call.
 */
#include "query/family_stats.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qv::query {
namespace {

// Maps each point name to its value, checking along the way that every point is a count and that
// its key matches its Name.
std::map<std::string, double> Values(const telemetry::Sample& s) {
  std::map<std::string, double> out;
  for (const auto& [name, p] : s.Points) {
    EXPECT_EQ(p.Type, telemetry::kTypeCount) << name;
    EXPECT_EQ(p.Name, name);
    out[name] = p.Value;
  }
  return out;
}

TEST(FamilyStatsTest, AddSpecimensScalesAndResets) {
  familyStats f = familyStats::New();
  f.Count = 2;
  f.Duration = std::chrono::nanoseconds(-2500);  // signed division truncates toward zero
  f.LockTime = std::chrono::nanoseconds(999);
  f.RequestLen = 10;
  f.TotalErrors = 1;
  f.Errors = {{"boom", (1u << 24) + 1}};
  f.Quantiles.Insert(4000);
  telemetry::Sample s;
  // With scale 256, Count 2 gives 512 and RequestLen 10 gives 2560. Times are scaled before the
  // conversion to microseconds, so 999 ns × 256 = 255744 ns gives 255, where converting first
  // would give 0. The 4000 ns quantile becomes 4 and is not scaled.
  addSpecimens("p", true, f, s, {256, ""});
  EXPECT_EQ(Values(s), (std::map<std::string, double>{
                           {"p.tput", 512},
                           {"p.time_us", -640},
                           {"p.lock_time_us", 255},
                           {"p.p99_latency_us", 4},
                           {"p.sql_bytes", 2560},
                           {"p.errors.tput", 256},
                           {"p.errors.boom.tput", 256},  // (2^24 + 1) x 256 in 32 bits
                       }))
      << "no per-type names without a type name";
  EXPECT_TRUE(f.idle());

  telemetry::Sample again;
  addSpecimens("p", true, f, again, {256, "es"});
  EXPECT_TRUE(again.Points.empty()) << "a reset family writes nothing";
}

TEST(FamilyStatsTest, OnlyUncountedTrafficWritesNoTimes) {
  familyStats f = familyStats::New();
  f.SentRows = 3;
  f.Quantiles.Insert(0);
  EXPECT_FALSE(f.idle());
  telemetry::Sample s;
  // No Count is set, so no time or latency point appears; only rows_sent.tput, 3 × 1, is written.
  addSpecimens("p", true, f, s, {1, "es"});
  EXPECT_EQ(Values(s), (std::map<std::string, double>{{"p.rows_sent.tput", 3}}));
}

}  // namespace
}  // namespace qv::query
