/*
 * Tests LimitFilter, which caps important samples and audited samples per clock minute. A refused
 * sample loses 0x02 and gains 0x10, with its other bits kept. Important samples share a budget of
 * n per minute, and each family passes at most once per minute. Audited samples have their own
 * budget of n and no per-family limit. Both budgets refill when a new minute begins.
 */
#include "query/limit_filter.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_event.h"

namespace qv::query {
namespace {

using testing::At;
using testing::LogCapture;
using testing::TestEvent;

constexpr int64_t kT = testing::kMinuteStart;
constexpr uint8_t kImportantSample = Result::kSample | Result::kImportant;
constexpr uint8_t kAuditSample = Result::kSample | Result::kAudit;

// Builds a filter with budget n and fails the test if construction reports an error.
std::unique_ptr<Filter> Limit(int64_t n) {
  auto filter = LimitFilter::New(n);
  EXPECT_TRUE(filter.ok());
  return std::move(filter.value);
}

// Runs one check on an event with the given query ID, at the given second, starting from the given
// prior bits.
Result Check(Filter& filter, uint64_t id, int64_t second, uint8_t prior) {
  TestEvent event;
  event.query_id = id;
  return filter.Check(At(second), event, Result(prior));
}

TEST(LimitFilter, NewGivesNoLimitBelowOneAndRefusesOversizedSketches) {
  for (int64_t n : {0, -1}) {
    auto filter = LimitFilter::New(n);
    ASSERT_TRUE(filter.ok());
    // A budget of zero or less means no limit, so New returns a DummyFilter.
    EXPECT_NE(dynamic_cast<DummyFilter*>(filter.value.get()), nullptr) << n;
  }
  EXPECT_NE(dynamic_cast<LimitFilter*>(Limit(1).get()), nullptr);
  // A budget this large is refused with the sketch's error message instead of a filter.
  auto refused = LimitFilter::New(1048589);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err.Message(), "NewSketch unsupported size");
}

TEST(LimitFilter, LeavesAllButImportantSamplesAlone) {
  auto filter = Limit(1);
  for (uint8_t prior : {0x00, 0x02, 0x04, 0x20, 0x0c}) {
    // Priors without the important-sample combination come back unchanged even after a budget of 1
    // would be spent, so none of them uses the budget.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Check(*filter, 1, kT, prior).Bits(), prior);
  }
}

TEST(LimitFilter, TheImportantSampleAfterTheBudgetIsWithheldUntilTheNextMinute) {
  LogCapture log_capture;
  auto filter = Limit(120);
  for (uint64_t id = 1; id <= 120; ++id) {
    // IDs 1 to 120 fall on seconds kT to kT+59 of one minute and use up the whole budget of 120.
    ASSERT_EQ(Check(*filter, id, kT + static_cast<int64_t>(id % 60), kImportantSample).Bits(),
              kImportantSample)
        << id;
  }
  EXPECT_EQ(Check(*filter, 121, kT + 59, kImportantSample).Bits(), 0x14);  // SAMPLE gone, RATELIMITED added
  EXPECT_EQ(Check(*filter, 122, kT + 59, 0x26).Bits(), 0x34);              // other bits kept
  // ID 121 passes at kT+60 because a new minute has begun.
  EXPECT_EQ(Check(*filter, 121, kT + 60, kImportantSample).Bits(), kImportantSample);
  bool logged = false;
  for (const std::string& line : log_capture.Lines()) {
    logged |= line.find("[DEBUG] pid[") != std::string::npos &&
              line.find("rate limiting sample for 0000000000000079/query\n") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST(LimitFilter, AnOrdinaryFamilyPassesOncePerMinuteWithoutUsingTheBudgetAgain) {
  LogCapture log_capture;
  auto filter = Limit(2);
  EXPECT_EQ(Check(*filter, 7, kT, kImportantSample).Bits(), kImportantSample);
  // Family 7 was already sampled this minute, so it is refused even though one unit of budget
  // remains.
  EXPECT_EQ(Check(*filter, 7, kT + 30, kImportantSample).Bits(), 0x14);
  EXPECT_EQ(Check(*filter, 8, kT + 31, kImportantSample).Bits(), kImportantSample);  // budget still had one
  EXPECT_EQ(Check(*filter, 9, kT + 32, kImportantSample).Bits(), 0x14);
  // Only the refusal of family 9 for an empty budget is logged; the per-family refusal of family 7
  // is not.
  EXPECT_EQ(log_capture.Lines().size(), 1u);  // only the exhausted budget is logged
  EXPECT_EQ(Check(*filter, 7, kT + 60, kImportantSample).Bits(), kImportantSample);
}

TEST(LimitFilter, AuditedSamplesHaveTheirOwnBudgetAndNoPerFamilyLimit) {
  auto filter = Limit(2);
  EXPECT_EQ(Check(*filter, 5, kT, kAuditSample).Bits(), kAuditSample);
  EXPECT_EQ(Check(*filter, 5, kT + 1, kAuditSample).Bits(), kAuditSample);
  // The third audited sample exceeds the audit budget of 2 and is refused, giving 0x1c.
  EXPECT_EQ(Check(*filter, 5, kT + 2, kAuditSample).Bits(), 0x1c);
  // The ordinary budget is untouched, and the audited family was not recorded as sampled.
  EXPECT_EQ(Check(*filter, 5, kT + 3, kImportantSample).Bits(), kImportantSample);
  EXPECT_EQ(Check(*filter, 6, kT + 3, kImportantSample).Bits(), kImportantSample);
  EXPECT_EQ(Check(*filter, 7, kT + 3, kImportantSample).Bits(), 0x14);
}

TEST(LimitFilter, ANewMinuteRefillsBothBudgetsEvenAfterAnHourOfSilence) {
  auto filter = Limit(1);
  EXPECT_EQ(Check(*filter, 1, kT, kImportantSample).Bits(), kImportantSample);
  EXPECT_EQ(Check(*filter, 2, kT, kAuditSample).Bits(), kAuditSample);
  EXPECT_EQ(Check(*filter, 3, kT + 59, kImportantSample).Bits(), 0x14);
  // An hour later is a new minute, so both budgets are full again.
  EXPECT_EQ(Check(*filter, 3, kT + 3600, kImportantSample).Bits(), kImportantSample);
  EXPECT_EQ(Check(*filter, 4, kT + 3601, kAuditSample).Bits(), kAuditSample);
}

}  // namespace
}  // namespace qv::query
