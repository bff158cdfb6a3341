/*
 * Samples how long threads wait and forwards the waits that are kept to the installed recorder,
 * scaled up to make up for the sampling. A caller takes a start time from detail::Now() and passes
 * it to BlockEnd or MutexEnd; a start of 0 records nothing. Block waits are sampled by their
 * length against g_block_rate, and mutex waits one in g_mutex_fraction. The Set functions clamp
 * negative settings to 0 and return the previous setting. The recorder pointer is stored with
 * release and loaded with acquire, so a waiting thread that sees a recorder also sees what was
 * written before it was installed.
 */
#include "base/contention.h"

#include <time.h>

namespace qv::contention {

namespace {

std::atomic<Recorder> g_recorder{nullptr};

// Per-thread xorshift: sampling decisions must not contend on a shared generator.
std::uint64_t nextRandom() {
  thread_local std::uint64_t state = 0;
  // The seed is the clock times an odd constant, with the low bit forced on, because a xorshift
  // state of 0 would stay 0 forever.
  if (state == 0) state = static_cast<std::uint64_t>(detail::Now()) * 0x9E3779B97F4A7C15ull | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Kept out of line so that the recorder's stack walk finds a fixed number of frames above the caller.
[[gnu::noinline]] void recordBlock(std::int64_t delay) {
  const std::int64_t rate = detail::g_block_rate.load(std::memory_order_relaxed);
  if (rate <= 0) return;
  // Clamping to 1 keeps the sampling test meaningful and keeps rate / delay from dividing by zero.
  if (delay < 1) delay = 1;
  std::int64_t count = 1;
  if (delay < rate) {
    if (static_cast<std::int64_t>(nextRandom() % static_cast<std::uint64_t>(rate)) >= delay) return;
    // Example: rate 1000 and delay 300 is kept when the random remainder is below 300, which is
    // about 30% of the time, and is then reported as count 3 (integer division) with delay 1000.
    count = rate / delay;
    delay = rate;
  }
  if (Recorder r = g_recorder.load(std::memory_order_acquire)) r(Kind::kBlock, count, delay);
}

[[gnu::noinline]] void recordMutex(std::int64_t delay) {
  const int fraction = detail::g_mutex_fraction.load(std::memory_order_relaxed);
  // Example: fraction 5 keeps a wait when the random value modulo 5 is 0 and reports it as count 5
  // with five times the delay.
  if (fraction <= 0 || nextRandom() % static_cast<std::uint64_t>(fraction) != 0) return;
  if (Recorder r = g_recorder.load(std::memory_order_acquire)) r(Kind::kMutex, fraction, delay * fraction);
}

}  // namespace

void SetRecorder(Recorder recorder) { g_recorder.store(recorder, std::memory_order_release); }

std::int64_t SetBlockProfileRate(std::int64_t rate) {
  return detail::g_block_rate.exchange(rate > 0 ? rate : 0, std::memory_order_relaxed);
}

int SetMutexProfileFraction(int fraction) {
  return detail::g_mutex_fraction.exchange(fraction > 0 ? fraction : 0, std::memory_order_relaxed);
}

std::int64_t detail::Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  // 0 is reserved to mean that no timing was taken, so a real reading of 0 is moved to 1.
  return ns == 0 ? 1 : ns;
}

[[gnu::noinline]] void BlockEnd(std::int64_t start) {
  if (start == 0) return;
  recordBlock(detail::Now() - start);
}

[[gnu::noinline]] void MutexEnd(std::int64_t start) {
  if (start == 0) return;
  const std::int64_t delay = detail::Now() - start;
  recordBlock(delay);
  recordMutex(delay);
}

}  // namespace qv::contention
