#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_allocatedBytes{0};
}  // namespace

// Kept out of line so that the compiler does not pair an inlined malloc with the free below and warn
// about a mismatch that is not there.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocatedBytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qv::bench {

std::uint64_t Allocations() { return g_allocations.load(std::memory_order_relaxed); }
std::uint64_t AllocatedBytes() { return g_allocatedBytes.load(std::memory_order_relaxed); }

}  // namespace qv::bench
