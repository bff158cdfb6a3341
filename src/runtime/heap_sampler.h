#pragma once
// Heap sampling: a sample of the allocations made through the process's allocation hook, with their
// stacks, for the heap profile.
//
// The hook is the agent's replacement of the global operator new and delete (runtime_hooks), or in
// sanitizer builds the sanitizer's allocator hooks. A program without either records nothing. On
// average one allocation per "rate" bytes allocated is sampled (the intervals are drawn from an
// exponential distribution, so that no allocation size is favoured), and the sample is scaled up to
// stand for what it represents. A sampled block is remembered until it is freed, for the in-use
// counts.
//
// Cost: an allocation that is not sampled pays a thread-local subtraction; a free pays one relaxed
// atomic load, and one filter lookup while any sampled block is live.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/profile_proto.h"

namespace qv::runtime::prof {

// The rate while nobody profiles the heap: one sample per 512 KiB, cheap enough to stay on.
inline constexpr std::int64_t kDefaultHeapSampleRate = 512 * 1024;

// Sets the mean number of bytes allocated between two samples (0 or less: none) and returns the
// previous rate. A thread picks up a new rate at its next sample, at most about one old interval later.
std::int64_t SetHeapSampleRate(std::int64_t bytes);
std::int64_t HeapSampleRate();

// Whether an allocation hook feeds the sampler in this process.
bool HeapHooked();

// The heap profile: for every sampled stack the allocated objects and bytes since the start, and the
// objects and bytes still in use (values "alloc_objects", "alloc_space", "inuse_objects",
// "inuse_space"; period "space"/"bytes" at the current rate).
void WriteHeapProfile(ProfileBuilder& builder);

// The hook's entry points. Any thread, at any time (also before main and during exit).
void MarkHeapHooked();

namespace detail {
constinit inline thread_local std::int64_t t_bytes_until_sample = 0;
constinit inline std::atomic<std::int64_t> g_live_samples{0};
void SampleAllocation(void* p, std::size_t size);
void RecordSample(void* p, std::size_t size, std::int64_t rate);
void ForgetSampled(void* p);
}  // namespace detail

// An allocation of `size` bytes at `p` has been made.
inline void RecordAlloc(void* p, std::size_t size) {
  detail::t_bytes_until_sample -= static_cast<std::int64_t>(size);
  if (detail::t_bytes_until_sample > 0) return;
  detail::SampleAllocation(p, size);
}

// The block at `p` is about to be freed (before it goes back to the allocator).
inline void RecordFree(void* p) {
  if (p == nullptr || detail::g_live_samples.load(std::memory_order_relaxed) == 0) return;
  detail::ForgetSampled(p);
}

}  // namespace qv::runtime::prof
