#include "stats/primes.h"

#include <array>
#include <bit>
#include <cstddef>

namespace qv::stats {
namespace {

constexpr size_t kWords = kPrimeTableLimit / 128;
static_assert(kWords == 11'704);

using PrimeTable = std::array<uint64_t, kWords>;

bool OddBit(const PrimeTable& table, uint32_t n) { return (table[n / 128] >> ((n % 128) / 2)) & 1; }

// Sieve of the odd numbers only, which is all the table records.
PrimeTable BuildTable() {
  PrimeTable table;
  table.fill(~uint64_t{0});
  table[0] &= ~uint64_t{1};  // 1 is not prime
  for (uint32_t p = 3; p * p < kPrimeTableLimit; p += 2) {
    if (!OddBit(table, p)) continue;
    for (uint32_t m = p * p; m < kPrimeTableLimit; m += 2 * p)
      table[m / 128] &= ~(uint64_t{1} << ((m % 128) / 2));
  }
  return table;
}

const PrimeTable& Table() {
  static const PrimeTable table = BuildTable();
  return table;
}

}  // namespace

std::vector<uint32_t> GetPrimesFrom(uint64_t start, int count) {
  std::vector<uint32_t> primes;
  if (count <= 0 || start >= kPrimeTableLimit) return primes;
  primes.reserve(static_cast<size_t>(count));
  if (start <= 2) {
    primes.push_back(2);
    start = 3;
  }
  const PrimeTable& table = Table();
  uint32_t n = static_cast<uint32_t>(start) | 1;  // the first odd number not below start
  size_t word = n / 128;
  // Bits of the first word below n are masked off; from then on whole words are scanned.
  uint64_t bits = word < kWords ? table[word] & (~uint64_t{0} << ((n % 128) / 2)) : 0;
  while (primes.size() < static_cast<size_t>(count) && word < kWords) {
    if (bits == 0) {
      if (++word < kWords) bits = table[word];
      continue;
    }
    const auto i = static_cast<size_t>(std::countr_zero(bits));
    bits &= bits - 1;
    primes.push_back(static_cast<uint32_t>(128 * word + 2 * i + 1));
  }
  return primes;
}

}  // namespace qv::stats
