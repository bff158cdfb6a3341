// The two filters that end the chain for events that must not be sampled.
#include <gtest/gtest.h>

#include "query/drop_quorvane_queries_filter.h"
#include "query/drop_unsampled_filter.h"
#include "test_event.h"

namespace qv::query {
namespace {

using testing::TestEvent;

// DropUnsampledFilter adds the drop bit 0x01 only when the incoming verdict lacks 0x02, and keeps
// every other bit; for example, 0x14 becomes 0x15.
TEST(DropUnsampledFilter, DropsUnlessSampleIsSet) {
  DropUnsampledFilter filter;
  const TestEvent event;
  const auto now = testing::At(testing::kMinuteStart);
  EXPECT_EQ(filter.Check(now, event, Result()).Bits(), 0x01);
  EXPECT_EQ(filter.Check(now, event, Result(0x14)).Bits(), 0x15);  // rate-limited: no sample left
  EXPECT_EQ(filter.Check(now, event, Result(0x02)).Bits(), 0x02);
  // 0x0e already has 0x02, so it passes unchanged like plain 0x02.
  EXPECT_EQ(filter.Check(now, event, Result(0x0e)).Bits(), 0x0e);
}

TEST(DropQuorvaneQueriesFilter, DropsTextsContainingTheExplainMarker) {
  struct Case {
    std::string text;
    uint8_t want;
  };
  const Case cases[] = {
      {"GET /_search", 0x06},
      {"/* sampleexplain */ GET /_search", 0x07},
      {"GET /_search?x=sampleexplain", 0x07},
      {"SampleExplain", 0x06},  // case-sensitive
      {"", 0x06},
  };
  DropQuorvaneQueriesFilter filter;
  for (const Case& c : cases) {
    TestEvent event;
    event.text = c.text;
    // The text is searched anywhere, case-sensitively, for "sampleexplain"; a hit adds 0x01 to the
    // prior 0x06, giving 0x07, and an empty text stays at 0x06.
    EXPECT_EQ(filter.Check(testing::At(testing::kMinuteStart), event, Result(0x06)).Bits(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace qv::query
