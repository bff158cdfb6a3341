/*
 * Checks EligibleFilter against a table of events that vary the action, cursor flag, empty text
 * and tags, each starting from a prior verdict. The filter adds 0x01 unless the action is exactly
 * "query" or "execute", the event is not a cursor continuation and no tag is qvopts=sampleexplain.
 * Separately, it adds 0x20 when the text is empty, so both marks can appear together as 0x21.
 */
#include "query/eligible_filter.h"

#include <gtest/gtest.h>

#include "test_event.h"

namespace qv::query {
namespace {

using testing::TestEvent;

TEST(EligibleFilter, DropsWhatCannotBeSampledAndMarksEventsWithoutText) {
  struct Case {
    const char* name;
    std::string action;
    bool cursor;
    bool text_is_empty;
    std::vector<Tag> tags;
    uint8_t prior;
    uint8_t want;
  };
  // Only this exact tag name and value, with matching case, makes an event ineligible; an
  // upper-case name or another qvopts value leaves it alone.
  const Tag explain{"qvopts", "sampleexplain"};
  const Case cases[] = {
      {"query", "query", false, false, {}, 0, 0},
      {"execute", "execute", false, false, {}, 0, 0},
      {"capitalised action", "Query", false, false, {}, 0, 0x01},
      {"other action", "fetch", false, false, {}, 0, 0x01},
      {"empty action", "", false, false, {}, 0, 0x01},
      {"cursor continuation", "query", true, false, {}, 0, 0x01},
      {"no text", "query", false, true, {}, 0, 0x20},
      {"explain tag", "query", false, false, {explain}, 0, 0x01},
      {"explain tag, no text", "execute", false, true, {{"app", "x"}, explain}, 0, 0x21},
      {"tag name differs in case", "query", false, false, {{"QVOPTS", "sampleexplain"}}, 0, 0},
      {"other qvopts value", "query", false, false, {{"qvopts", "sample"}}, 0, 0},
      {"earlier bits kept", "query", false, true, {}, 0x06, 0x26},
  };
  EligibleFilter filter;
  for (const Case& c : cases) {
    TestEvent event;
    event.action = c.action;
    event.cursor_op = c.cursor;
    event.text_is_empty = c.text_is_empty;
    event.tags = c.tags;
    // The marks are added to the prior bits, so the row with prior 0x06 and no text expects 0x26.
    EXPECT_EQ(filter.Check(testing::At(testing::kMinuteStart), event, Result(c.prior)).Bits(), c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace qv::query
