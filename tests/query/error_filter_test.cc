/*
 * Tests ErrorFilter, which marks an event 0x06 when it carries an error string or any warnings. A
 * MalformedQueryID event also gets 0x06 while it still has text. Without text it is dropped with
 * 0x01, unless it also failed, in which case the failure wins and it gets 0x06.
 */
#include "query/error_filter.h"

#include <gtest/gtest.h>

#include "host/ident.h"
#include "query/malformed_query_id.h"
#include "test_event.h"

namespace qv::query {
namespace {

using testing::TestEvent;

TEST(MalformedQueryID, IsTheIdOfTheMalformedQueryText) {
  // The constant must equal the ID computed from the text "malformed query", so events identified
  // from that text compare equal to it.
  EXPECT_EQ(MalformedQueryID, qv::host::IDFromString("malformed query"));
}

TEST(ErrorFilter, SamplesFailuresWarningsAndParseableMalformedQueries) {
  struct Case {
    const char* name;
    std::string error;
    uint32_t warnings;
    uint64_t id;
    bool text_is_empty;
    uint8_t want;
  };
  const Case cases[] = {
      {"success", "", 0, 0x1234, false, 0},
      {"error", "index_not_found_exception", 0, 0x1234, false, 0x06},
      {"warnings", "", 2, 0x1234, false, 0x06},
      {"malformed with text", "", 0, MalformedQueryID, false, 0x06},
      {"malformed without text", "", 0, MalformedQueryID, true, 0x01},
      {"malformed without text but failed", "400", 0, MalformedQueryID, true, 0x06},
      {"no text, not malformed", "", 0, 0x1234, true, 0},
  };
  ErrorFilter filter;
  for (const Case& c : cases) {
    TestEvent event;
    event.error = c.error;
    event.warnings = c.warnings;
    event.query_id = c.id;
    event.text_is_empty = c.text_is_empty;
    // Each case starts from the empty verdict, so an event with no text that is not malformed
    // stays at 0.
    EXPECT_EQ(filter.Check(testing::At(testing::kMinuteStart), event, Result()).Bits(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::query
