/*
 * Checks GetPrimesFrom(start, count), which returns up to count primes not below start from a
 * fixed table. The result is shorter when the table runs out and empty once start passes its last
 * prime.
 */
#include "stats/primes.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::stats {
namespace {

// Plain trial division, used as the reference; d * d cannot overflow for the numbers it is given
// here.
bool IsPrime(uint32_t n) {
  if (n < 2) return false;
  for (uint32_t d = 2; d * d <= n; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

TEST(GetPrimesFrom, ReturnsThePrimesNotBelowStart) {
  struct Case {
    uint64_t start;
    int count;
    std::vector<uint32_t> primes;
  };
  // The table's last prime is 1498097: from 1497985 only six remain, and from 1498098 on nothing
  // is left.
  const Case cases[] = {
      {0, 3, {2, 3, 5}},
      {2, 7, {2, 3, 5, 7, 11, 13, 17}},
      {3, 2, {3, 5}},
      {4, 1, {5}},
      {14, 3, {17, 19, 23}},
      {127, 3, {127, 131, 137}},  // across the first word boundary (128)
      {183, 7, {191, 193, 197, 199, 211, 223, 227}},
      {10, 0, {}},
      {1497983, 7, {1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
      {1497985, 7, {1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},  // table runs out
      {1498098, 3, {}},
      {1498112, 3, {}},
      {uint64_t{1} << 40, 3, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetPrimesFrom(c.start, c.count), c.primes) << "start " << c.start;
  }
}

TEST(GetPrimesFrom, TableHoldsExactlyThePrimesBelowItsLimit) {
  // A count of 1 << 20 is larger than the table, so the whole table comes back.
  const std::vector<uint32_t> all = GetPrimesFrom(0, 1 << 20);
  ASSERT_EQ(all.size(), 114035u);  // pi(1,498,112)
  EXPECT_EQ(all.back(), 1498097u);
  for (size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1], all[i]);
  // Every number below 20,000 is classified right, and so is every listed number on a sample of the rest.
  size_t next = 0;
  for (uint32_t n = 0; n < 20000; ++n) {
    const bool listed = next < all.size() && all[next] == n;
    ASSERT_EQ(listed, IsPrime(n)) << n;
    if (listed) ++next;
  }
  // Above 20,000 only every 97th listed number is checked, to keep trial division cheap.
  for (size_t i = next; i < all.size(); i += 97) ASSERT_TRUE(IsPrime(all[i])) << all[i];
}

}  // namespace
}  // namespace qv::stats
