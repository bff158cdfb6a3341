/*
 * Checks qv::Error semantics: a default Error is nil, tests false and prints "<nil>", while Is()
 * matches by identity through copies and wrapped causes, never by equal message text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(ErrorTest, NilAndMessages) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Message(), "<nil>");
  Error e = Error::New("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Message(), "boom");
}

TEST(ErrorTest, IdentityFollowsCopiesAndCauses) {
  Error copy = EndOfInput();
  EXPECT_TRUE(copy.Is(EndOfInput()));
  EXPECT_EQ(copy.Message(), "EOF");
  EXPECT_FALSE(Error::New("EOF").Is(EndOfInput()));  // same text, other error
  Error wrapped = Error::Wrap(EndOfInput(), "reading: EOF");
  EXPECT_TRUE(wrapped.Is(EndOfInput()));
  // == compares the wrapper itself, unlike Is, which follows the cause.
  EXPECT_FALSE(wrapped == EndOfInput());
  EXPECT_FALSE(Error().Is(EndOfInput()));
  EXPECT_TRUE(Error().Is(Error()));
}

}  // namespace
}  // namespace qv
