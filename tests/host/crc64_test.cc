#include "host/crc64.h"

#include <gtest/gtest.h>

namespace qv::host {
namespace {

TEST(Crc64Test, KnownValues) {
  EXPECT_EQ(Crc64(""), 0u);
  EXPECT_EQ(Crc64("123456789"), 0x995DC9BBDF1939FAull);  // the catalogue check value of CRC-64/XZ
  EXPECT_NE(Crc64("a"), Crc64("b"));
}

}  // namespace
}  // namespace qv::host
