#pragma once
// Contention hooks for the block and mutex profiles: how long tasks wait in our queues, selects and
// signals (block events) and on contended FutexMutex locks (block and mutex events). Both kinds are off
// by default; then a hook costs one relaxed atomic load, and only on the path that is about to wait.
//
// The profiler installs a Recorder and sets the rates; base knows nothing of stacks or profiles.

#include <atomic>
#include <cstdint>

namespace qv::contention {

enum class Kind { kBlock, kMutex };

// Receives one sampled event, already scaled up for the sampling: `count` events that waited
// `delay_ns` nanoseconds in all. It runs on the thread that waited, right after the wait (holding the
// mutex it waited for), so it must be short and must not wait on a Chan, Signal, Select or FutexMutex.
using Recorder = void (*)(Kind kind, std::int64_t count, std::int64_t delay_ns);

// Installs the recorder (nullptr: none; events are then dropped).
void SetRecorder(Recorder recorder);

// Block events: an event that waited d nanoseconds is kept when d >= rate, else with probability
// d / rate (and then counts rate / d times). 0 or less switches them off. Returns the previous rate.
std::int64_t SetBlockProfileRate(std::int64_t rate);
// Mutex events: contended FutexMutex locks, one in `fraction` on average (each kept one counting
// `fraction` times). 0 or less switches them off. Returns the previous fraction.
int SetMutexProfileFraction(int fraction);

namespace detail {
inline std::atomic<std::int64_t> g_block_rate{0};
inline std::atomic<int> g_mutex_fraction{0};
// Monotonic nanoseconds, never 0.
std::int64_t Now();
}  // namespace detail

// The start of a wait on a queue, select or signal: 0 while block events are off, else the time.
inline std::int64_t BlockStart() {
  return detail::g_block_rate.load(std::memory_order_relaxed) > 0 ? detail::Now() : 0;
}
// The end of that wait; records it when sampled. Does nothing for a start of 0.
void BlockEnd(std::int64_t start);

// The start of a contended lock: 0 while both kinds are off, else the time.
inline std::int64_t MutexStart() {
  return detail::g_block_rate.load(std::memory_order_relaxed) > 0 ||
                 detail::g_mutex_fraction.load(std::memory_order_relaxed) > 0
             ? detail::Now()
             : 0;
}
// The lock was taken: records a block event and a mutex event when sampled. Nothing for a start of 0.
void MutexEnd(std::int64_t start);

}  // namespace qv::contention
