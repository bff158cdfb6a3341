#include "query/audit_first.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/ident.h"
#include "test_event.h"

namespace qv::query {
namespace {

using testing::At;
using testing::TestEvent;

constexpr int64_t kT = testing::kMinuteStart;

TEST(AuditFirst, SamplesEachFamilyAndUserPairAgainAfterAnHourOfQuiet) {
  AuditFirst filter(stats::LastSeen32Sketch::NewSketch(7500).value);
  TestEvent alice;
  alice.query_id = 0x0102030405060708;
  alice.user = "alice";
  TestEvent bob = alice;
  bob.user = "bob";
  EXPECT_EQ(filter.Check(At(kT), alice, Result()).Bits(), 0x0e);
  EXPECT_EQ(filter.Check(At(kT + 1), alice, Result(0x20)).Bits(), 0x20);
  EXPECT_EQ(filter.Check(At(kT + 1), bob, Result()).Bits(), 0x0e);
  // Each check refreshes the pair, so the hour counts from the last event.
  EXPECT_EQ(filter.Check(At(kT + 3600), alice, Result()).Bits(), 0);     // 3599 s after the last
  EXPECT_EQ(filter.Check(At(kT + 7200), alice, Result()).Bits(), 0x0e);  // 3600 s after the last
}

TEST(AuditFirst, KeysByTheIdOfTheBigEndianQueryIdFollowedByTheUser) {
  stats::LastSeen32Sketch sketch = stats::LastSeen32Sketch::NewSketch(128).value;
  AuditFirst filter(sketch);  // shares the cells with `sketch`
  TestEvent event;
  event.query_id = 0x0102030405060708;
  event.user = "carol";
  filter.Check(At(kT), event, Result());
  const std::vector<uint8_t> key = {1, 2, 3, 4, 5, 6, 7, 8, 'c', 'a', 'r', 'o', 'l'};
  EXPECT_EQ(sketch.Lookup(qv::host::IDFromBytes(key)), static_cast<uint32_t>(kT));
  // An empty user: the eight ID bytes alone.
  event.user.clear();
  filter.Check(At(kT + 5), event, Result());
  EXPECT_EQ(sketch.Lookup(qv::host::IDFromBytes(std::vector<uint8_t>(key.begin(), key.begin() + 8))),
            static_cast<uint32_t>(kT + 5));
}

}  // namespace
}  // namespace qv::query
