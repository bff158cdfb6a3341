/*
 * Checks the text form of Stat: decode errors are summed across their kinds, and the tracked
 * connection count is left out.
 */
#include "capture/stat.h"

#include <gtest/gtest.h>

namespace qv::capture {
namespace {

TEST(Stat, TextSumsTheDecodeErrorsAndLeavesOutTrackedConnections) {
  Stat s;
  s.DecodeErr = {{"short", 3}, {"eth", 2}};
  s.Captured = 10;
  s.Received = 12;
  s.Dropped = 1;
  s.IfDropped = 4294967295u;
  s.ConnTracked = 77;
  // 3 + 2 gives DecodeErr 5, and ConnTracked 77 appears nowhere.
  EXPECT_EQ(s.String(), "Captured: 10\nDecodeErr: 5\nReceived: 12\nDropped: 1\nIfDropped: 4294967295");
  EXPECT_EQ(Stat().String(), "Captured: 0\nDecodeErr: 0\nReceived: 0\nDropped: 0\nIfDropped: 0");

  // The sum does not wrap at 32 bits.
  s.DecodeErr = {{"short", 4294967295u}, {"eth", 1}};
  // 4294967295 + 1 gives 4294967296.
  EXPECT_NE(s.String().find("DecodeErr: 4294967296\n"), std::string::npos);
}

}  // namespace
}  // namespace qv::capture
