#pragma once
// Contention hooks for the block and mutex profiles: how long tasks wait in our queues, selects and
// signals (block events) and on contended FutexMutex locks (block and mutex events). Both kinds are off
// by default; then a hook costs one relaxed atomic load, and only on the path that is about to wait.
//
// The profiler installs a Recorder and sets the rates; base knows nothing of stacks or profiles.
// Header-only, so that every user of the queues links without a further object.

#include <time.h>

#include <atomic>
#include <cstdint>

namespace qv::contention {

enum class Kind { kBlock, kMutex };

// Receives one sampled event, already scaled up for the sampling: `count` events that waited
// `delay_ns` nanoseconds in all. It runs on the thread that waited, right after the wait (holding the
// mutex it waited for), so it must be short and must not wait on a Chan, Signal, Select or FutexMutex.
using Recorder = void (*)(Kind kind, std::int64_t count, std::int64_t delay_ns);

namespace detail {
inline std::atomic<std::int64_t> g_block_rate{0};
inline std::atomic<int> g_mutex_fraction{0};
inline std::atomic<Recorder> g_recorder{nullptr};

// Monotonic nanoseconds, never 0.
inline std::int64_t Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  return ns == 0 ? 1 : ns;
}

// Per-thread xorshift: sampling decisions must not contend on a shared generator.
inline std::uint64_t NextRandom() {
  thread_local std::uint64_t state = 0;
  if (state == 0) state = static_cast<std::uint64_t>(Now()) * 0x9E3779B97F4A7C15ull | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

[[gnu::noinline]] inline void RecordBlock(std::int64_t delay) {
  const std::int64_t rate = g_block_rate.load(std::memory_order_relaxed);
  if (rate <= 0) return;
  if (delay < 1) delay = 1;
  std::int64_t count = 1;
  if (delay < rate) {
    // Kept with probability delay / rate, then counted as rate / delay events of `rate` each.
    if (static_cast<std::int64_t>(NextRandom() % static_cast<std::uint64_t>(rate)) >= delay) return;
    count = rate / delay;
    delay = rate;
  }
  if (Recorder r = g_recorder.load(std::memory_order_acquire)) r(Kind::kBlock, count, delay);
}

[[gnu::noinline]] inline void RecordMutex(std::int64_t delay) {
  const int fraction = g_mutex_fraction.load(std::memory_order_relaxed);
  if (fraction <= 0 || NextRandom() % static_cast<std::uint64_t>(fraction) != 0) return;
  if (Recorder r = g_recorder.load(std::memory_order_acquire)) r(Kind::kMutex, fraction, delay * fraction);
}
}  // namespace detail

// Installs the recorder (nullptr: none; events are then dropped).
inline void SetRecorder(Recorder recorder) { detail::g_recorder.store(recorder, std::memory_order_release); }

// Block events: an event that waited d nanoseconds is kept when d >= rate, else with probability
// d / rate (and then counts rate / d times). 0 or less switches them off. Returns the previous rate.
inline std::int64_t SetBlockProfileRate(std::int64_t rate) {
  return detail::g_block_rate.exchange(rate > 0 ? rate : 0, std::memory_order_relaxed);
}

// Mutex events: contended FutexMutex locks, one in `fraction` on average (each kept one counting
// `fraction` times). 0 or less switches them off. Returns the previous fraction.
inline int SetMutexProfileFraction(int fraction) {
  return detail::g_mutex_fraction.exchange(fraction > 0 ? fraction : 0, std::memory_order_relaxed);
}

// The start of a wait on a queue, select or signal: 0 while block events are off, else the time.
inline std::int64_t BlockStart() {
  return detail::g_block_rate.load(std::memory_order_relaxed) > 0 ? detail::Now() : 0;
}

// The end of that wait; records it when sampled. Does nothing for a start of 0.
inline void BlockEnd(std::int64_t start) {
  if (start != 0) detail::RecordBlock(detail::Now() - start);
}

// The start of a contended lock: 0 while both kinds are off, else the time.
inline std::int64_t MutexStart() {
  return detail::g_block_rate.load(std::memory_order_relaxed) > 0 ||
                 detail::g_mutex_fraction.load(std::memory_order_relaxed) > 0
             ? detail::Now()
             : 0;
}

// The lock was taken: records a block event and a mutex event when sampled. Nothing for a start of 0.
inline void MutexEnd(std::int64_t start) {
  if (start == 0) return;
  const std::int64_t delay = detail::Now() - start;
  detail::RecordBlock(delay);
  detail::RecordMutex(delay);
}

}  // namespace qv::contention
