#include "runtime/heap_sampler.h"

#include <cmath>

#include "runtime/stack_capture.h"
#include "runtime/stack_table.h"

namespace qv::runtime::prof {

namespace {

// alloc_objects, alloc_space, freed objects, freed bytes.
using HeapTable = StackTable<4>;
constinit HeapTable g_table;

constinit std::atomic<std::int64_t> g_rate{kDefaultHeapSampleRate};
// Moves with every rate change, so that each thread draws its next interval at the new rate.
constinit std::atomic<std::uint32_t> g_rate_epoch{1};
constinit std::atomic<bool> g_hooked{false};

// While the rate is 0 a thread still comes back this often to see whether sampling was switched on.
constexpr std::int64_t kIdleRecheck = 64 << 20;

constinit thread_local bool t_in_sampler = false;
constinit thread_local std::uint32_t t_epoch = 0;
constinit thread_local std::uint64_t t_random = 0;

// The blocks sampled and not yet freed: an open-addressing table whose keys are the block addresses
// (0 empty, 1 deleted). Inserts happen under g_live_mu; lookups and removals are lock-free. A
// counting filter in front keeps the common free from touching the table.
constexpr std::uintptr_t kEmpty = 0;
constexpr std::uintptr_t kDeleted = 1;
constexpr std::size_t kLiveSlots = 1 << 15;
constexpr std::size_t kMaxProbe = 32;
constexpr int kFilterBits = 14;

struct LiveSlot {
  std::atomic<std::uintptr_t> key;
  int bucket;
  std::int64_t objects;
  std::int64_t bytes;
};
constinit LiveSlot g_live[kLiveSlots] = {};
constinit std::atomic<std::uint16_t> g_filter[1 << kFilterBits] = {};
constinit std::mutex g_live_mu;

std::size_t slotOf(std::uintptr_t p) {
  return static_cast<std::size_t>((p >> 4) * 0x9E3779B97F4A7C15ull >> 40) % kLiveSlots;
}
std::size_t filterOf(std::uintptr_t p) {
  return static_cast<std::size_t>((p >> 4) * 0xC2B2AE3D27D4EB4Full >> (64 - kFilterBits));
}

// Remembers a sampled block until it is freed; false when its probe run is full.
bool remember(std::uintptr_t p, int bucket, std::int64_t objects, std::int64_t bytes) {
  std::lock_guard lock(g_live_mu);
  for (std::size_t probe = 0, i = slotOf(p); probe < kMaxProbe; ++probe, i = (i + 1) % kLiveSlots) {
    LiveSlot& s = g_live[i];
    // Acquire: a slot freed by ForgetSampled is reused only after its reads of the fields.
    const std::uintptr_t k = s.key.load(std::memory_order_acquire);
    if (k != kEmpty && k != kDeleted) continue;
    s.bucket = bucket;
    s.objects = objects;
    s.bytes = bytes;
    g_filter[filterOf(p)].fetch_add(1, std::memory_order_relaxed);
    detail::g_live_samples.fetch_add(1, std::memory_order_relaxed);
    s.key.store(p, std::memory_order_release);
    return true;
  }
  return false;
}

double uniform() {
  if (t_random == 0) t_random = reinterpret_cast<std::uintptr_t>(&t_random) * 0x9E3779B97F4A7C15ull | 1;
  t_random ^= t_random << 13;
  t_random ^= t_random >> 7;
  t_random ^= t_random << 17;
  return (static_cast<double>(t_random >> 11) + 1.0) / 9007199254740993.0;  // (0, 1)
}

std::int64_t nextInterval(std::int64_t rate) {
  if (rate <= 0) return kIdleRecheck;
  const double v = -std::log(uniform()) * static_cast<double>(rate);
  return v >= 1 ? static_cast<std::int64_t>(v) : 1;
}

}  // namespace

// Named in detail, as every frame of the recording machinery, so that profiles can leave it out.
[[gnu::noinline]] void detail::RecordSample(void* p, std::size_t size, std::int64_t rate) {
  // The sample stands for all the allocations of this size expected between two samples.
  double scale = 1;
  if (rate > 1 && size > 0) {
    scale = 1 / (1 - std::exp(-static_cast<double>(size) / static_cast<double>(rate)));
  }
  const auto objects = static_cast<std::int64_t>(std::llround(scale));
  const auto bytes = static_cast<std::int64_t>(std::llround(scale * static_cast<double>(size)));
  std::uintptr_t pcs[HeapTable::kDepth];
  const int depth = CaptureStack(pcs, HeapTable::kDepth, 2);  // this function and SampleAllocation
  const int bucket = g_table.Add(pcs, depth, {objects, bytes, 0, 0});
  // A block that cannot be remembered is counted as allocated only, never as in use: better an in-use
  // figure a little low than a leak that is not there.
  if (!remember(reinterpret_cast<std::uintptr_t>(p), bucket, objects, bytes)) {
    g_table.AddAt(bucket, {0, 0, objects, bytes});
  }
}

std::int64_t SetHeapSampleRate(std::int64_t bytes) {
  const std::int64_t old = g_rate.exchange(bytes > 0 ? bytes : 0, std::memory_order_relaxed);
  g_rate_epoch.fetch_add(1, std::memory_order_relaxed);
  return old;
}

std::int64_t HeapSampleRate() { return g_rate.load(std::memory_order_relaxed); }

bool HeapHooked() { return g_hooked.load(std::memory_order_relaxed); }
void MarkHeapHooked() { g_hooked.store(true, std::memory_order_relaxed); }

[[gnu::noinline]] void detail::SampleAllocation(void* p, std::size_t size) {
  // Allocations made while recording (by the stack walk, say) are not sampled.
  if (t_in_sampler) return;
  t_in_sampler = true;
  const std::int64_t rate = g_rate.load(std::memory_order_relaxed);
  const std::uint32_t epoch = g_rate_epoch.load(std::memory_order_relaxed);
  bool sample = true;
  if (t_epoch != epoch) {
    // First allocation of the thread, or a new rate: the interval is drawn afresh, and this
    // allocation is sampled only if it alone covers it.
    t_epoch = epoch;
    t_bytes_until_sample = nextInterval(rate) - static_cast<std::int64_t>(size);
    sample = t_bytes_until_sample <= 0;
  }
  if (sample) {
    if (rate > 0 && p != nullptr) RecordSample(p, size, rate);
    t_bytes_until_sample = nextInterval(rate);
  }
  t_in_sampler = false;
}

void detail::ForgetSampled(void* ptr) {
  const auto p = reinterpret_cast<std::uintptr_t>(ptr);
  if (g_filter[filterOf(p)].load(std::memory_order_relaxed) == 0) return;
  for (std::size_t probe = 0, i = slotOf(p); probe < kMaxProbe; ++probe, i = (i + 1) % kLiveSlots) {
    LiveSlot& s = g_live[i];
    const std::uintptr_t k = s.key.load(std::memory_order_acquire);
    if (k == kEmpty) return;
    if (k != p) continue;
    // The fields stay ours while the key is p: an insert only takes empty or deleted slots.
    const int bucket = s.bucket;
    const std::int64_t objects = s.objects;
    const std::int64_t bytes = s.bytes;
    std::uintptr_t expected = p;
    if (!s.key.compare_exchange_strong(expected, kDeleted, std::memory_order_acq_rel)) return;
    g_filter[filterOf(p)].fetch_sub(1, std::memory_order_relaxed);
    detail::g_live_samples.fetch_sub(1, std::memory_order_relaxed);
    g_table.AddAt(bucket, {0, 0, objects, bytes});
    return;
  }
}

void WriteHeapProfile(ProfileBuilder& builder) {
  builder.SetSampleTypes({{"alloc_objects", "count"},
                          {"alloc_space", "bytes"},
                          {"inuse_objects", "count"},
                          {"inuse_space", "bytes"}});
  builder.SetPeriod({"space", "bytes"}, HeapSampleRate());
  if (!HeapHooked()) builder.AddComment("no allocation hook in this program: allocations are not sampled");
  std::vector<HeapTable::Record> records;
  g_table.Snapshot(records);
  for (const HeapTable::Record& r : records) {
    const std::int64_t values[] = {r.values[0], r.values[1], r.values[0] - r.values[2],
                                   r.values[1] - r.values[3]};
    builder.AddSample({r.pcs, static_cast<std::size_t>(r.depth)}, values, {}, true);
  }
}

}  // namespace qv::runtime::prof
