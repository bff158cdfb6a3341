#pragma once
// Runs a check in a child process whose address space may grow only a little beyond what it already
// holds, so that large allocations fail there as they would on a host out of memory.

#include <sys/resource.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace qv::stats::testing {

// The sanitizers reserve far more address space than they use: a limit would fail them, not the code.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAddressSpaceLimitWorks = false;
#else
inline constexpr bool kAddressSpaceLimitWorks = true;
#endif

// Limits this process's address space to its current size plus `extra` bytes. False when that
// cannot be done.
inline bool LimitAddressSpace(std::size_t extra) {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  if (!(statm >> pages)) return false;
  const rlim_t limit = pages * 4096 + extra;
  const rlimit rl{limit, limit};
  return ::setrlimit(RLIMIT_AS, &rl) == 0;
}

}  // namespace qv::stats::testing
