// Cost of the sampling decision: one full filter-chain check per event, and the sketch operations the
// filters are made of. Heap allocations are counted by the shared global operator new (alloc_counter.h)
// and reported per operation ("allocs_per_op"); only the audit filter's first sighting of a family and the audit-first
// key of an unusually long user name may allocate.

#include <benchmark/benchmark.h>

#include "alloc_counter.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "query/query_event.h"
#include "query/sample_filter_chain.h"
#include "stats/lastseen32_sketch.h"
#include "stats/set_sketch.h"
#include "stats/setbyte_sketch.h"

// GCC cannot see that these operators pair with each other and warns where it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic pop

namespace qv::query {
namespace {

// An event of the kind a handler emits: all fields stored, accessors return views.
class BenchEvent final : public QueryEvent {
 public:
  uint64_t id = 0;
  std::string text;
  std::string user = "app_user";
  std::chrono::nanoseconds duration{0};
  std::string error;

  std::string_view Action() const override { return "query"; }
  uint64_t AffectedRows() const override { return 0; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return "logs"; }
  std::string_view Digest() const override { return {}; }
  bool DigestIsTruncated() const override { return false; }
  std::chrono::nanoseconds Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  std::chrono::nanoseconds LockTime() const override { return {}; }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return "10.0.0.5:41000"; }
  uint64_t QueryID() const override { return id; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override { return false; }
  std::span<const Tag> Tags() const override { return {}; }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return {}; }
  bool TextIsEmpty() const override { return false; }
  TimePoint Timestamp() const override { return {}; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return {}; }
  uint32_t Warnings() const override { return 0; }
};

// 1,000 families of realistic texts; one in 50 slow, one in 200 failed.
std::vector<BenchEvent> MakeEvents() {
  std::vector<BenchEvent> events(1000);
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < events.size(); ++i) {
    BenchEvent& e = events[i];
    e.id = rng() | 1;
    e.text = "GET /logs-" + std::to_string(i % 37) + "/_search {\"query\":{\"match\":{\"field_" +
             std::to_string(i) + "\":\"value\"}},\"size\":20}";
    e.duration = i % 50 == 0 ? std::chrono::milliseconds(1500) : std::chrono::microseconds(800 + i);
    if (i % 200 == 0) e.error = "search_phase_execution_exception";
  }
  return events;
}

// Events arrive 20 µs apart (50,000 per second), cycling through the families in a shuffled order.
void RunChain(benchmark::State& state, FilterChain& chain) {
  const std::vector<BenchEvent> events = MakeEvents();
  std::vector<uint32_t> order(1 << 16);
  std::mt19937 rng(3);
  for (uint32_t& i : order) i = rng() % events.size();
  TimePoint now(std::chrono::seconds(1'700'000'000));
  // A first pass so that one-time growth (the audit filter's set of families) is not counted.
  for (uint32_t i : order) chain.Check(now, events[i]);
  uint64_t allocations = 0, checks = 0, sampled = 0;
  size_t next = 0;
  for (auto _ : state) {
    const std::uint64_t before = qv::bench::Allocations();
    const Result r = chain.Check(now, events[order[next]]);
    allocations += qv::bench::Allocations() - before;
    benchmark::DoNotOptimize(r);
    sampled += r.Sample();
    ++checks;
    next = (next + 1) & (order.size() - 1);
    now += std::chrono::microseconds(20);
  }
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / static_cast<double>(checks);
  state.counters["sampled_per_op"] = static_cast<double>(sampled) / static_cast<double>(checks);
}

void BM_ChainCheckDefault(benchmark::State& state) {
  auto configured = NewConfiguredFilters({}).value;
  auto chain = NewSampleFilterChain({}, configured, SeededUniform(1)).value;
  RunChain(state, chain);
}
BENCHMARK(BM_ChainCheckDefault);

// Every optional filter on: audit pattern, audit-first, debug IDs and a whitelist and blacklist.
void BM_ChainCheckAllFilters(benchmark::State& state) {
  ConfiguredFilterOptions options;
  options.query_audit_pattern = "_delete_by_query|_update_by_query";
  options.enable_audit_first_filter = true;
  options.debug_queries = "42 00000000000000ff";
  options.query_whitelist_pattern = "^GET ";
  options.query_blacklist_pattern = "password";
  auto configured = NewConfiguredFilters(options).value;
  auto chain = NewSampleFilterChain({}, configured, SeededUniform(1)).value;
  RunChain(state, chain);
}
BENCHMARK(BM_ChainCheckAllFilters);

// Sketch operations at the default size (7,500 slots: 75,229 cells), keys spread over 10,000 families.
std::vector<uint64_t> Keys() {
  std::vector<uint64_t> keys(1 << 14);
  std::mt19937_64 rng(11);
  std::vector<uint64_t> families(10000);
  for (uint64_t& f : families) f = rng();
  for (uint64_t& k : keys) k = families[rng() % families.size()];
  return keys;
}

template <class Op>
void RunKeys(benchmark::State& state, Op op) {
  const std::vector<uint64_t> keys = Keys();
  size_t next = 0;
  uint32_t t = 1'700'000'000;
  const std::uint64_t before = qv::bench::Allocations();
  for (auto _ : state) {
    op(keys[next], t);
    next = (next + 1) & (keys.size() - 1);
    t += next == 0;
  }
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(qv::bench::Allocations() - before),
                         benchmark::Counter::kAvgIterations);
}

void BM_LastSeen32Lookup(benchmark::State& state) {
  auto sketch = stats::LastSeen32Sketch::NewSketch(7500).value;
  for (uint64_t k : Keys()) sketch.Update(k, 1);
  RunKeys(state, [&](uint64_t key, uint32_t) { benchmark::DoNotOptimize(sketch.Lookup(key)); });
}
BENCHMARK(BM_LastSeen32Lookup);

void BM_LastSeen32Update(benchmark::State& state) {
  auto sketch = stats::LastSeen32Sketch::NewSketch(7500).value;
  RunKeys(state, [&](uint64_t key, uint32_t t) { benchmark::DoNotOptimize(sketch.Update(key, t)); });
}
BENCHMARK(BM_LastSeen32Update);

void BM_LastSeen32LookupAndUpdate(benchmark::State& state) {
  auto sketch = stats::LastSeen32Sketch::NewSketch(7500).value;
  RunKeys(state, [&](uint64_t key, uint32_t t) { benchmark::DoNotOptimize(sketch.LookupAndUpdate(key, t)); });
}
BENCHMARK(BM_LastSeen32LookupAndUpdate);

void BM_SetUpdate(benchmark::State& state) {
  auto sketch = stats::SetSketch::NewSketch(7500).value;
  RunKeys(state, [&](uint64_t key, uint32_t) { benchmark::DoNotOptimize(sketch.Update(key)); });
}
BENCHMARK(BM_SetUpdate);

void BM_SetByteUpdate(benchmark::State& state) {
  auto sketch = stats::SetByteSketch::NewSketch(7500).value;
  std::vector<std::string> names(1024);
  for (size_t i = 0; i < names.size(); ++i) names[i] = "tag_value_" + std::to_string(i * 7919);
  size_t next = 0;
  const std::uint64_t before = qv::bench::Allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sketch.Update(names[next]));
    next = (next + 1) & (names.size() - 1);
  }
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(qv::bench::Allocations() - before),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SetByteUpdate);

// The seven row indexes of a key by plain division, for comparison with the sketches' own modulo.
void BM_SevenPlainModulos(benchmark::State& state) {
  // Held in a vector the optimizer cannot see through, so the divisions stay divisions.
  std::vector<uint64_t> primes = {10723, 10729, 10733, 10739, 10753, 10771, 10781};
  benchmark::DoNotOptimize(primes.data());
  RunKeys(state, [&](uint64_t key, uint32_t) {
    uint64_t sum = 0;
    for (uint64_t p : primes) sum += key % p;
    benchmark::DoNotOptimize(sum);
  });
}
BENCHMARK(BM_SevenPlainModulos);

}  // namespace
}  // namespace qv::query
