/*
 * Tests PatternFilter, built from a whitelist and a blacklist regular expression. CanSample is
 * true when the text matches the whitelist anywhere and does not match the blacklist. An empty
 * whitelist allows every text, and an empty blacklist blocks none. Check adds 0x01 when CanSample
 * is false. New fails with a message naming the list whose pattern did not compile.
 */
#include "query/pattern_filter.h"

#include <gtest/gtest.h>

#include "test_event.h"

namespace qv::query {
namespace {

using testing::At;
using testing::TestEvent;

TEST(PatternFilter, CanSampleWhatTheWhitelistAllowsAndTheBlacklistDoesNot) {
  struct Case {
    std::string whitelist, blacklist, text;
    bool can_sample;
  };
  // The last two rows show an empty text passes with empty lists and also matches "x*", which
  // accepts the empty string.
  const Case cases[] = {
      {"", "", "anything", true},
      {"_search", "", "GET /logs/_search", true},  // unanchored
      {"_search", "", "GET /logs/_doc/1", false},
      {"", "password", "GET /users?password=x", false},
      {"", "password", "GET /users", true},
      {"users", "password", "GET /users?password=x", false},  // the blacklist wins
      {"^GET", "", "PUT /x GET", false},
      {"(?i)^get", "", "get /x", true},
      {"", "", "", true},
      {"x*", "", "", true},
  };
  for (const Case& c : cases) {
    auto filter = PatternFilter::New(c.whitelist, c.blacklist);
    ASSERT_TRUE(filter.ok()) << filter.err.Message();
    EXPECT_EQ(filter.value->CanSample(c.text), c.can_sample)
        << c.whitelist << " / " << c.blacklist << " / " << c.text;
    TestEvent event;
    event.text = c.text;
    // The prior 0x06 is kept and only 0x01 is added, so a refused text gives 0x07.
    EXPECT_EQ(filter.value->Check(At(testing::kMinuteStart), event, Result(0x06)).Bits(),
              c.can_sample ? 0x06 : 0x07);
  }
}

TEST(PatternFilter, NewNamesThePatternThatFailedToCompile) {
  auto white = PatternFilter::New("[a-", "ok");
  ASSERT_FALSE(white.ok());
  // The message joins the list's name, the compile error and the offending fragment.
  EXPECT_EQ(white.err.Message(), "Invalid whitelist pattern: missing ]: [a-");
  auto black = PatternFilter::New("ok", "a**");
  ASSERT_FALSE(black.ok());
  EXPECT_EQ(black.err.Message(), "Invalid blacklist pattern: bad repetition operator: **");
}

}  // namespace
}  // namespace qv::query
