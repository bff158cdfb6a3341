#pragma once
// Prime selection for the fixed-size sketches.

#include <cstdint>
#include <vector>

namespace qv::stats {

// Numbers below this bound are covered by the prime table (11,704 words of 64 bits, one bit per odd
// number: bit i of word w stands for 128*w + 2*i + 1).
inline constexpr uint32_t kPrimeTableLimit = 1'498'112;

// The first `count` primes not less than `start`, in increasing order (2 first when start <= 2).
// A start at or above kPrimeTableLimit yields an empty list; one near the top of the table yields fewer
// than `count`. The table is built on first use (thread-safe); afterwards the call only reads it.
std::vector<uint32_t> GetPrimesFrom(uint64_t start, int count);

}  // namespace qv::stats
