#include "host/ident.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/uuid.h"

namespace qv::host {
namespace {

// Expected values: the first 16 hex digits of `printf '%s' TEXT | md5sum`.
TEST(IdentTest, FirstEightBytesOfMd5BigEndian) {
  struct Case {
    std::string text;
    std::uint64_t want;
  } cases[] = {
      {"", 0xd41d8cd98f00b204ull},
      {"a", 0x0cc175b9c0f1b6a8ull},  // a leading zero byte
      {"select 1", 0x95adb6e77a0884d9ull},
      {"GET /_search", 0x731b33fa625ff483ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IDFromString(c.text), c.want) << c.text;
    std::vector<std::uint8_t> bytes(c.text.begin(), c.text.end());
    EXPECT_EQ(IDFromBytes(bytes), c.want) << c.text;
  }
}

TEST(IdentTest, BytesWithZerosAreHashedWhole) {
  // printf '\x00\x01\x00' | md5sum -> 418f2796e56f1a882529d8be1664eed0
  const std::uint8_t bytes[] = {0, 1, 0};
  EXPECT_EQ(IDFromBytes(bytes), 0x418f2796e56f1a88ull);
  EXPECT_EQ(IDFromString(std::string_view("\0\1\0", 3)), 0x418f2796e56f1a88ull);
}

TEST(UuidTest, RandIsLowerHexOfTheByteCount) {
  for (std::size_t count : {std::size_t{16}, std::size_t{1}, std::size_t{0}, std::size_t{64}}) {
    std::string r = Rand(count);
    EXPECT_EQ(r.size(), 2 * count);
    EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos) << r;
  }
  EXPECT_EQ(Rand().size(), 32u);
}

TEST(UuidTest, RandDoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(Rand());
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace qv::host
