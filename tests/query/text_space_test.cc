/*
 * Checks that trimming removes ASCII and multi-byte UTF-8 spaces from both ends but keeps inner
 * spaces and non-space letters. One leading or trailing three-byte space measures 3 bytes, and a
 * lone lead byte measures 0.
 */
#include "query/text_space.h"

#include <gtest/gtest.h>

namespace qv::query {
namespace {

TEST(TextSpaceTest, TrimsAsciiAndUnicodeSpaces) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", ""},
           {" \t\r\n\v\f", ""},
           {"  shop  ", "shop"},
           {"\xC2\xA0shop\xE3\x80\x80", "shop"},
           {"\xE2\x80\x8Ashop\xE2\x80\xAF\xC2\x85", "shop"},
           {"a b", "a b"},
           {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // é is not a space
       }) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
  EXPECT_EQ(LeadingSpaceLen("\xE1\x9A\x80x"), 3u);
  EXPECT_EQ(TrailingSpaceLen("x\xE2\x81\x9F"), 3u);
  EXPECT_EQ(LeadingSpaceLen("\xC2"), 0u);
}

}  // namespace
}  // namespace qv::query
