// Cost of the per-event latency quantiles and the rate guards: a quantile stream's insert and query per
// value, the per-second round the metrics task runs (inserts, one query, reset), the memory one stream
// holds after 10^6 inserts of several kinds of data, and one tag-rate sighting.
// Heap allocations are counted by the shared global operator new (alloc_counter.h).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "stats/quantile_stream.h"
#include "stats/tag_rate_detector.h"

namespace qv::stats {
namespace {

constexpr std::size_t kValues = 1 << 20;

// Latency-like values in nanoseconds: log-normal around 1 ms.
const std::vector<double>& Latencies() {
  static const std::vector<double> values = [] {
    std::mt19937_64 rng(1);
    std::lognormal_distribution<double> d(std::log(1e6), 1.0);
    std::vector<double> v(kValues);
    for (double& x : v) x = d(rng);
    return v;
  }();
  return values;
}

quantile::Stream NewStream(double epsilon) {
  auto s = quantile::NewTargeted({0.99});
  s.value.SetEpsilon(epsilon);
  return std::move(s.value);
}

// Arg: epsilon in millionths.
void BM_QuantileInsert(benchmark::State& state) {
  const std::vector<double>& values = Latencies();
  quantile::Stream s = NewStream(static_cast<double>(state.range(0)) / 1e6);
  std::size_t i = 0;
  const std::uint64_t before = qv::bench::Allocations();
  for (auto _ : state) {
    s.Insert(values[i]);
    i = (i + 1) & (kValues - 1);
  }
  state.counters["allocs_per_op"] = benchmark::Counter(static_cast<double>(qv::bench::Allocations() - before),
                                                       benchmark::Counter::kAvgIterations);
  state.counters["summary_samples"] = static_cast<double>(s.Summary().size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuantileInsert)->Arg(10000)->Arg(1000);

// A query on a stream of 10^6 values with nothing buffered: one scan of the summary.
void BM_QuantileQuery(benchmark::State& state) {
  quantile::Stream s = NewStream(static_cast<double>(state.range(0)) / 1e6);
  for (std::size_t i = 0; i < 1'000'000; ++i) s.Insert(Latencies()[i]);
  s.Query(0.99);  // merges the buffered rest
  for (auto _ : state) benchmark::DoNotOptimize(s.Query(0.99));
  state.counters["summary_samples"] = static_cast<double>(s.Summary().size());
}
BENCHMARK(BM_QuantileQuery)->Arg(10000)->Arg(1000);

// One family's second: Arg(0) inserts, the 0.99 query, the reset. Reported per value inserted.
void BM_QuantileSecond(benchmark::State& state) {
  const auto per_second = static_cast<std::size_t>(state.range(0));
  const std::vector<double>& values = Latencies();
  quantile::Stream s = NewStream(0.01);
  std::size_t i = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = qv::bench::Allocations();
    for (std::size_t k = 0; k < per_second; ++k) {
      s.Insert(values[i]);
      i = (i + 1) & (kValues - 1);
    }
    benchmark::DoNotOptimize(s.Query(0.99));
    s.Reset();
    allocations += qv::bench::Allocations() - before;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(per_second));
  state.counters["allocs_per_second"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_QuantileSecond)->Arg(10)->Arg(1000)->Arg(100000);

// Memory of one stream after 10^6 inserts. Arg 0: data kind; Arg 1: epsilon in millionths.
void BM_QuantileMemory(benchmark::State& state) {
  const char* kinds[] = {"latencies", "ascending", "descending", "all equal", "uniform"};
  const auto kind = state.range(0);
  std::vector<double> values(1'000'000);
  if (kind == 0) std::copy_n(Latencies().begin(), values.size(), values.begin());
  if (kind == 1) std::iota(values.begin(), values.end(), 0);
  if (kind == 2) std::iota(values.rbegin(), values.rend(), 0);
  if (kind == 3) std::fill(values.begin(), values.end(), 1e6);
  if (kind == 4) {
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> d(0, 1e9);
    for (double& x : values) x = d(rng);
  }
  std::size_t max_summary = 0;
  std::size_t bytes = 0;
  std::size_t heap = 0;
  for (auto _ : state) {
    const std::size_t heap_before = mallinfo2().uordblks;
    quantile::Stream s = NewStream(static_cast<double>(state.range(1)) / 1e6);
    for (double v : values) {
      s.Insert(v);
      max_summary = std::max(max_summary, s.Summary().size());
    }
    bytes = s.MemoryBytes();
    heap = mallinfo2().uordblks - heap_before;
    benchmark::DoNotOptimize(s.Query(0.99));
  }
  state.SetLabel(kinds[kind]);
  state.counters["summary_samples_max"] = static_cast<double>(max_summary);
  state.counters["stream_bytes"] = static_cast<double>(bytes);
  state.counters["heap_bytes"] = static_cast<double>(heap);
}
BENCHMARK(BM_QuantileMemory)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {10000}})
    ->Args({0, 1000})
    ->Args({4, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One tag sighting of the metrics task: CRC-64 of "name=value", the sketch, and the rate detector for a
// new tag. Half of the sightings repeat a recent tag.
void BM_TagRateAddTag(benchmark::State& state) {
  auto made = tagrate::Detector::NewDetector(7500, 60, 10, std::chrono::system_clock::time_point{});
  tagrate::Detector d = std::move(made.value);
  std::vector<std::string> tags;
  for (int i = 0; i < 4096; ++i) tags.push_back("customer-" + std::to_string(i % 2 == 0 ? i : i % 64));
  std::uint32_t now = 1'602'000'000;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.AddTag("tenant", tags[i & 4095], now + static_cast<std::uint32_t>(i >> 10)));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TagRateAddTag);

}  // namespace
}  // namespace qv::stats
