/*
 * Checks Result, a verdict held as flag bits: which predicate each bit turns on, how With and
 * Without change the bits, and how String names them. The cases give the layout: 0x01 drop, 0x02
 * sample, 0x04 important, 0x08 audit mark, 0x10 rate limited, 0x20 unimportant. Audit needs both
 * important and the mark, and important hides unimportant.
 */
#include "query/result.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace qv::query {
namespace {

TEST(Result, PredicatesFollowTheirBits) {
  struct Case {
    uint8_t bits;
    bool drop, sample, important, audit, rate_limited, unimportant;
  };
  const Case cases[] = {
      {0x00, false, false, false, false, false, false},
      {0x01, true, false, false, false, false, false},
      {0x02, false, true, false, false, false, false},
      {0x04, false, false, true, false, false, false},
      {0x08, false, false, false, false, false, false},  // the audit mark alone is no audit
      {0x0c, false, false, true, true, false, false},
      {0x10, false, false, false, false, true, false},
      {0x20, false, false, false, false, false, true},
      {0x24, false, false, true, false, false, false},  // important wins over unimportant
      {0x3f, true, true, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    Result r(c.bits);
    EXPECT_EQ(r.Drop(), c.drop);
    EXPECT_EQ(r.Sample(), c.sample);
    EXPECT_EQ(r.Important(), c.important);
    EXPECT_EQ(r.Audit(), c.audit);
    EXPECT_EQ(r.RateLimited(), c.rate_limited);
    EXPECT_EQ(r.Unimportant(), c.unimportant);
  }
}

TEST(Result, FreshVerdictIsZeroAndBitsAddAndRemove) {
  EXPECT_EQ(Result().Bits(), 0);
  // With ORs bits in, so adding a bit that is already set leaves 0x06 as it is; Without clears
  // one, and 0x04 plus 0x10 gives 0x14.
  Result r = Result().With(Result::kSample | Result::kImportant);
  EXPECT_EQ(r.Bits(), 0x06);
  EXPECT_EQ(r.With(Result::kSample).Bits(), 0x06);
  EXPECT_EQ(r.Without(Result::kSample).With(Result::kRateLimited).Bits(), 0x14);
}

TEST(Result, StringNamesTheApplyingFlagsInFixedOrder) {
  struct Case {
    uint8_t bits;
    const char* text;
  };
  // Names come in bit order. No bits at all reads PASSTHROUGH, while bits that name nothing give
  // empty brackets, and UNIMPORTANT is left out whenever IMPORTANT is set.
  const Case cases[] = {
      {0x00, "[PASSTHROUGH]"},
      {0x01, "[DROP]"},
      {0x06, "[SAMPLE|IMPORTANT]"},
      {0x0c, "[IMPORTANT|AUDIT]"},
      {0x20, "[UNIMPORTANT]"},
      {0x24, "[IMPORTANT]"},
      {0x21, "[DROP|UNIMPORTANT]"},
      {0x1e, "[SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
      {0x3f, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
      {0x08, "[]"},  // no name applies to the audit mark alone
  };
  for (const Case& c : cases) EXPECT_EQ(Result(c.bits).String(), c.text) << int{c.bits};
}

// The %v verb formats a Result through its String form.
TEST(Result, PrintsThroughItsStringForm) { EXPECT_EQ(qv::Sprintf("%v", Result(0x0c)), "[IMPORTANT|AUDIT]"); }

}  // namespace
}  // namespace qv::query
