#include "query/audit_filter.h"

#include <gtest/gtest.h>

#include "test_event.h"

namespace qv::query {
namespace {

using testing::At;
using testing::TestEvent;

constexpr int64_t kT = testing::kMinuteStart;

std::unique_ptr<AuditFilter> Audit(std::string_view pattern) {
  auto filter = AuditFilter::New(pattern);
  EXPECT_TRUE(filter.ok()) << filter.err.Message();
  return std::move(filter.value);
}

TEST(AuditFilter, NewRefusesAnInvalidPattern) {
  auto filter = AuditFilter::New("_delete_by_query(");
  ASSERT_FALSE(filter.ok());
  EXPECT_EQ(filter.err.Message(), "Invalid audit pattern: missing ): _delete_by_query(");
}

TEST(AuditFilter, SamplesMatchingFamiliesAtMostOncePerSecond) {
  auto filter = Audit("_delete_by_query");
  TestEvent event;
  event.query_id = 11;
  event.text = "POST /logs/_delete_by_query?conflicts=proceed";
  EXPECT_EQ(filter->Check(At(kT), event, Result()).Bits(), 0x0e);
  // Same second: the audit mark and RATELIMITED, with whatever SAMPLE bit it had.
  EXPECT_EQ(filter->Check(At(kT, 999'999'999), event, Result()).Bits(), 0x1c);
  EXPECT_EQ(filter->Check(At(kT), event, Result(0x02)).Bits(), 0x1e);
  EXPECT_EQ(filter->Check(At(kT + 1), event, Result(0x20)).Bits(), 0x2e);
  // An older clock reading than the last sample is treated like the same second.
  EXPECT_EQ(filter->Check(At(kT - 5), event, Result()).Bits(), 0x1c);
}

TEST(AuditFilter, LeavesOtherFamiliesAlone) {
  auto filter = Audit("^DELETE");
  TestEvent event;
  event.text = "GET /x DELETE";  // unanchored search, but this pattern anchors itself
  for (uint8_t prior : {0x00, 0x02, 0x21})
    EXPECT_EQ(filter->Check(At(kT), event, Result(prior)).Bits(), prior);
}

TEST(AuditFilter, AFamilyOnceMatchedStaysAuditedWithoutReadingItsTextAgain) {
  auto filter = Audit("secret");
  TestEvent event;
  event.query_id = 21;
  event.text = "GET /secret/_doc/1";
  EXPECT_EQ(filter->Check(At(kT), event, Result()).Bits(), 0x0e);
  EXPECT_EQ(event.text_reads, 1);
  event.text = "GET /public/_doc/1";
  EXPECT_EQ(filter->Check(At(kT + 2), event, Result()).Bits(), 0x0e);
  EXPECT_EQ(event.text_reads, 1);
  // Another family with the same text is judged on its own text.
  event.query_id = 22;
  EXPECT_EQ(filter->Check(At(kT + 2), event, Result()).Bits(), 0);
  EXPECT_EQ(event.text_reads, 2);
}

}  // namespace
}  // namespace qv::query
