// The query pipeline behind the handlers: the per-digest metrics task, which sees every event, and the
// sampling task (digest queue, filter chain, samples). Traffic: 10,000 distinct digests over 100
// databases, 200 users, 50 calling hosts and 8 verbs.
//
// - BM_MetricsAddEvent / BM_SamplerHandleEvent: the per-event work of each task alone, once the
//   families exist, with heap allocations per event.
// - BM_Pipeline: events per second through a fan-out stand-in, both tasks, the digest queue and the
//   real one-second ticker, all pinned to one core, with allocations per event (everything included:
//   the per-second samples too).
// - BM_LiveFamilies: heap held by the metrics task with 20,000 live query families (the default
//   max-query-slots) and their database, user, caller and verb families, after one emission.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "base/task.h"
#include "bench_result.h"
#include "query/sample_metrics.h"
#include "query/sample_stats.h"
#include "telemetry/ticker.h"

namespace qv::query {
namespace {

using namespace std::chrono_literals;

class BenchEvent final : public QueryEvent {
 public:
  std::string action = "query";
  std::string database, user, origin, verb, digest, text;
  std::uint64_t id = 0;
  std::chrono::nanoseconds duration{0};
  std::uint64_t rows = 0;
  TimePoint timestamp{};

  std::string_view Action() const override { return action; }
  std::uint64_t AffectedRows() const override { return 0; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return database; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return false; }
  std::chrono::nanoseconds Duration() const override { return duration; }
  std::string_view Error() const override { return {}; }
  std::uint64_t ExaminedRows() const override { return rows; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  std::chrono::nanoseconds LockTime() const override { return {}; }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return origin; }
  std::uint64_t QueryID() const override { return id; }
  std::uint64_t SentRows() const override { return rows; }
  bool SlowQueryFlag() const override { return false; }
  std::span<const Tag> Tags() const override { return {}; }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return {}; }
  bool TextIsEmpty() const override { return false; }
  TimePoint Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  std::uint32_t Warnings() const override { return 0; }
};

constexpr int kDigests = 10000;
constexpr int kDatabases = 100;
const char* const kVerbs[] = {"search", "index", "get", "bulk", "count", "delete", "update", "msearch"};

// A pool of events over `digests` query IDs in a random order (each digest keeps its database).
std::vector<std::shared_ptr<QueryEvent>> EventPool(int digests, std::size_t n) {
  std::mt19937_64 rng(7);
  std::vector<std::shared_ptr<QueryEvent>> pool;
  pool.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto d = static_cast<int>(i < static_cast<std::size_t>(digests) ? i : rng() % digests);
    auto e = std::make_shared<BenchEvent>();
    e->id = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(d + 1);
    e->database = "logs-" + std::to_string(d % kDatabases);
    e->user = "svc" + std::to_string(d % 200);
    e->origin = "10.1." + std::to_string(d % 50) + ".7:" + std::to_string(40000 + rng() % 20000);
    e->verb = kVerbs[d % 8];
    e->digest = "GET /logs-?/_search {\"query\":{\"term\":{\"f" + std::to_string(d) + "\":?}}}";
    e->text = "GET /logs-" + std::to_string(d % kDatabases) + "/_search {\"query\":{\"term\":{\"f" +
              std::to_string(d) + "\":42}}}";
    e->duration = std::chrono::microseconds(200 + rng() % 20000);
    e->rows = rng() % 50;
    e->timestamp = TimePoint(std::chrono::seconds(1700000000));
    pool.push_back(std::move(e));
  }
  return pool;
}

double allocsPer(std::uint64_t allocations, std::int64_t events) {
  return events == 0 ? 0 : static_cast<double>(allocations) / static_cast<double>(events);
}

// Arg: 1 with the query-tag queue (drained as the tag task would), 0 without. Every pass over the
// pool of 65536 events stands for one second: the emission runs between passes, untimed and with its
// allocations left out (BM_MetricsSecond measures it).
void BM_MetricsAddEvent(benchmark::State& state) {
  const bool withTags = state.range(0) != 0;
  const auto pool = EventPool(kDigests, 1 << 16);
  auto tags = withTags ? MakeChan<QueryTag>(kQueryTagsCapacity) : nullptr;
  QueryMetrics m({}, nullptr, tags, nullptr, Clock::Real().Now());
  auto drain = [&] {
    if (tags) {
      while (tags->TryRecv()) {
      }
    }
  };
  // Three seconds of traffic first: the families exist and their buffers have their working size.
  for (int second = 0; second < 3; ++second) {
    for (const auto& e : pool) m.AddEvent(*e);
    drain();
    m.Second(Clock::Real().Now());
  }
  std::size_t i = 0;
  std::uint64_t outside = 0;
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    m.AddEvent(*pool[i]);
    i = (i + 1) & (pool.size() - 1);
    if ((i & 1023) == 0) drain();
    if (i == 0) {
      state.PauseTiming();
      const std::uint64_t at = bench::Allocations();
      benchmark::DoNotOptimize(m.Second(Clock::Real().Now()));
      outside += bench::Allocations() - at;
      state.ResumeTiming();
    }
  }
  state.counters["allocs_per_event"] = allocsPer(bench::Allocations() - before - outside, state.iterations());
  state.counters["families"] = static_cast<double>(m.Families());
}
BENCHMARK(BM_MetricsAddEvent)->Arg(0)->Arg(1);

// One emission with every family of 10,000 digests active (65536 events per second): its time and
// allocations per second.
void BM_MetricsSecond(benchmark::State& state) {
  const auto pool = EventPool(kDigests, 1 << 16);
  QueryMetrics m({}, nullptr, nullptr, nullptr, Clock::Real().Now());
  std::uint64_t allocations = 0;
  std::size_t points = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& e : pool) m.AddEvent(*e);
    const std::uint64_t before = bench::Allocations();
    state.ResumeTiming();
    std::optional<telemetry::Sample> s = m.Second(Clock::Real().Now());
    state.PauseTiming();
    allocations += bench::Allocations() - before;
    points = s ? s->Points.size() : 0;
    s.reset();
    state.ResumeTiming();
  }
  state.counters["allocs_per_second"] = allocsPer(allocations, state.iterations());
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_MetricsSecond)->Unit(benchmark::kMillisecond);

// The sampling task's work for known digests: one digest-queue lookup, the filter chain, and the rare
// sample (drained as the link would).
void BM_SamplerHandleEvent(benchmark::State& state) {
  const auto pool = EventPool(kDigests, 1 << 16);
  auto ticks = MakeChan<Clock::WallTime>(1);
  auto dq = NewDigestQueue(
      kDigests * 2, 20000, kObfuscateRaw, [](std::span<const QueryRecord>) { return Error(); }, ticks);
  auto samples = MakeChan<std::shared_ptr<const api::QuerySample>>(102);
  auto states = MakeChan<SampleDigestState>(1 << 20);
  SampleStatsOptions o;
  o.uniform = SeededUniform(1);
  {
    QuerySampler s(o, dq.value, samples, states);
    std::size_t i = 0;
    for (const auto& e : pool) s.HandleEvent(*e);
    while (samples->TryRecv() || states->TryRecv()) {
    }
    const std::uint64_t before = bench::Allocations();
    for (auto _ : state) {
      s.HandleEvent(*pool[i]);
      i = (i + 1) & (pool.size() - 1);
      if ((i & 63) == 0) {
        while (samples->TryRecv() || states->TryRecv()) {
        }
      }
    }
    state.counters["allocs_per_event"] = allocsPer(bench::Allocations() - before, state.iterations());
  }
  ticks->Close();
  dq.value->Done()->Wait();
}
BENCHMARK(BM_SamplerHandleEvent);

// Everything on one core: a producer standing for the handlers, a fan-out (blocking to the metrics
// task, dropping to the sampling task, as by default), both tasks on the real one-second ticker, the
// digest queue's sender, and drains standing for the aggregator sender, the link and the tracking task.
void BM_Pipeline(benchmark::State& state) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  cpu_set_t saved;
  sched_getaffinity(0, sizeof saved, &saved);
  sched_setaffinity(0, sizeof one, &one);  // threads started from here on inherit it

  const auto pool = EventPool(kDigests, 1 << 16);
  constexpr std::int64_t kEvents = 3'000'000;
  for (auto _ : state) {
    std::shared_ptr<telemetry::Ticker> ticker = telemetry::Ticker::New(1s, 1s);
    auto queryEvents = MakeChan<std::shared_ptr<QueryEvent>>(1024);
    auto out0 = MakeChan<std::shared_ptr<QueryEvent>>(1024);
    auto out1 = MakeChan<std::shared_ptr<QueryEvent>>(1024);
    auto stats = MakeChan<telemetry::Sample>(telemetry::kSampleQueueCapacity);
    auto samples = MakeChan<std::shared_ptr<const api::QuerySample>>(102);
    auto dropped = MakeChan<SampleDigestState>(500);
    auto quit = MakeSignal();
    std::atomic<std::int64_t> sampledEvents{0};

    std::vector<std::shared_ptr<Signal>> tasks;
    tasks.push_back(Go("fanout", [&] {
      while (auto e = queryEvents->Recv()) {
        out0->Send(*e);
        out1->TrySend(*e);
      }
      out0->Close();
      out1->Close();
    }));
    tasks.push_back(Go("SampleMetrics", [&] {
      RunSampleMetrics(ticker, Clock::Real(), nullptr, out0, *stats, nullptr, nullptr, nullptr, {});
    }));
    DigestQueueOptions dq;
    dq.apiClient = [](std::span<const QueryRecord>) { return Error(); };
    dq.setCapacity = 20000;
    tasks.push_back(Go("SampleStats", [&] {
      SampleStatsOptions o;
      o.uniform = SeededUniform(1);
      RunSampleStats(ticker, dq, *out1, samples, dropped, quit, o);
    }));
    auto statsDrained = Go("stats", [&] {
      while (stats->Recv()) {
      }
    });
    auto samplesDrained = Go("samples", [&] {
      while (samples->Recv()) {
      }
    });
    auto statesDrained = Go("states", [&] {
      while (dropped->Recv()) sampledEvents.fetch_add(1, std::memory_order_relaxed);
    });

    const std::uint64_t before = bench::Allocations();
    const double cpuBefore = bench::CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < kEvents; ++i)
      queryEvents->Send(pool[static_cast<std::size_t>(i) & (pool.size() - 1)]);
    queryEvents->Close();
    for (const auto& t : tasks) t->Wait();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["events_per_sec"] = static_cast<double>(kEvents) / seconds;
    // The machine may be shared: the process's CPU time (all its threads, on the one core) as well.
    state.counters["events_per_cpu_sec"] = static_cast<double>(kEvents) / (bench::CpuSeconds() - cpuBefore);
    state.counters["allocs_per_event"] = allocsPer(bench::Allocations() - before, kEvents);
    state.counters["states"] = static_cast<double>(sampledEvents.load());

    ticker->Stop();
    ticker->FinishCh()->Wait();
    stats->Close();
    samples->Close();
    dropped->Close();
    statsDrained->Wait();
    samplesDrained->Wait();
    statesDrained->Wait();
  }
  sched_setaffinity(0, sizeof saved, &saved);
}
BENCHMARK(BM_Pipeline)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Heap held by the metrics task's tables with 20,000 live query families (plus 100 databases, 200
// users, 50 callers and 8 verbs), measured after one emission, when every stream has been used once.
void BM_LiveFamilies(benchmark::State& state) {
  for (auto _ : state) {
    const auto pool = EventPool(20000, 20000 * 4);
    const std::size_t before = mallinfo2().uordblks;
    {
      QueryMetrics m({}, nullptr, nullptr, nullptr, Clock::Real().Now());
      for (const auto& e : pool) m.AddEvent(*e);
      m.Second(Clock::Real().Now());
      const std::size_t held = mallinfo2().uordblks - before;
      state.counters["families"] = static_cast<double>(m.Families());
      state.counters["heap_MiB"] = static_cast<double>(held) / (1 << 20);
      state.counters["bytes_per_query_family"] = static_cast<double>(held) / 20000;
      // Again with a second's worth of traffic in every stream (4 events per family, not yet emitted).
      for (const auto& e : pool) m.AddEvent(*e);
      state.counters["heap_busy_MiB"] = static_cast<double>(mallinfo2().uordblks - before) / (1 << 20);
    }
  }
}
BENCHMARK(BM_LiveFamilies)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::query
