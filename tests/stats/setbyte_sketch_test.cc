/*
 * Checks that SetByteSketch behaves as a SetSketch keyed by the CRC-64 of each byte string, shares
 * its size limit, and reports a failed allocation as an error rather than throwing.
 */
#include "stats/setbyte_sketch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/crc64.h"
#include "stats/address_space_limit.h"
#include "stats/sketch_layout.h"

namespace qv::stats {
namespace {

TEST(SetByteSketch, KeysByTheCrc64OfTheBytes) {
  auto bytes = SetByteSketch::NewSketch(128);
  auto numbers = SetSketch::NewSketch(128);
  ASSERT_TRUE(bytes.ok());
  ASSERT_TRUE(numbers.ok());
  EXPECT_EQ(bytes.value.Capacity(), numbers.value.Capacity());
  for (const std::string& text :
       std::vector<std::string>{"db", "user", "db", std::string("a\0b", 3), "", "user"}) {
    EXPECT_EQ(bytes.value.Update(text), numbers.value.Update(qv::host::Crc64(text))) << text;
  }
  EXPECT_EQ(bytes.value.String(), numbers.value.String());
  EXPECT_EQ(bytes.value.UsedLower(), 4u);
  bytes.value.Reset();
  EXPECT_EQ(bytes.value.UsedUpper(), 0u);
  EXPECT_EQ(bytes.value.Update("db"), SeenCertainty::Unseen);
}

TEST(SetByteSketch, RefusesOversizedSketches) {
  auto refused = SetByteSketch::NewSketch(1048589);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err.Message(), "NewSketch unsupported size");
}

// A host short of memory gets an error, which turns the feature off, instead of a throw in its task.
TEST(SetByteSketch, MemoryThatCannotBeHadIsAnError) {
  if (!testing::kAddressSpaceLimitWorks) GTEST_SKIP() << "the sanitizers need their address space";
  // The body runs in a child process, so the address-space limit does not reach the other tests;
  // exit code 2 means the limit could not be set, 1 that the sketch was built anyway, 0 the
  // expected error, whose message on stderr must match the pattern.
  EXPECT_EXIT(
      {
        if (!testing::LimitAddressSpace(std::size_t{4} << 20)) std::_Exit(2);
        auto r = SetByteSketch::NewSketch(SketchLayout::kMaxSize);
        std::fputs(r.err.Message().c_str(), stderr);
        std::_Exit(r.ok() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "NewSketch: no memory for [0-9]+ cells");
}

}  // namespace
}  // namespace qv::stats
