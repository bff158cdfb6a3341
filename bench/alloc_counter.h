#pragma once
// Heap allocations of the whole process, counted by the replaced global operator new that every
// benchmark executable links in (alloc_counter.cc).

#include <cstdint>

namespace qv::bench {

std::uint64_t Allocations();
std::uint64_t AllocatedBytes();

}  // namespace qv::bench
