// Throughput of the query fan-out and of the sampling tasks' side-queue loop: events per second through
// FanOut to two consumer threads (the agent's default of one waiting and one dropping output, and both
// waiting with block-fanout), and outcome codes per second through TrackSamplesDigests. Heap
// allocations per event are counted by the shared global operator new (alloc_counter.h).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "base/task.h"
#include "query/fan_out.h"
#include "query/track_samples_digests.h"

namespace qv::query {
namespace {

// A query event as a handler emits it; the fan-out only passes it on.
class BenchEvent final : public QueryEvent {
 public:
  std::string_view Action() const override { return "query"; }
  uint64_t AffectedRows() const override { return 0; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return "logs"; }
  std::string_view Digest() const override { return "GET /logs-?/_search"; }
  bool DigestIsTruncated() const override { return false; }
  std::chrono::nanoseconds Duration() const override { return std::chrono::microseconds(800); }
  std::string_view Error() const override { return {}; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  std::chrono::nanoseconds LockTime() const override { return {}; }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return "10.0.0.5:41000"; }
  uint64_t QueryID() const override { return 42; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override { return false; }
  std::span<const Tag> Tags() const override { return {}; }
  std::string_view Text() const override { return "GET /logs-1/_search"; }
  std::string_view TextEmptyReason() const override { return {}; }
  bool TextIsEmpty() const override { return false; }
  TimePoint Timestamp() const override { return {}; }
  std::string_view User() const override { return {}; }
  std::string_view Verb() const override { return "GET"; }
  uint32_t Warnings() const override { return 0; }
};

// Args: waiting outputs, dropping outputs. Each output is drained by a thread of its own; the events
// (created before timing) are sent on a queue of the agent's capacity, 1024.
void BM_FanOut(benchmark::State& state) {
  const int blocking = static_cast<int>(state.range(0));
  const int dropping = static_cast<int>(state.range(1));
  std::vector<std::shared_ptr<QueryEvent>> events(4096);
  for (auto& e : events) e = std::make_shared<BenchEvent>();

  auto input = MakeChan<std::shared_ptr<QueryEvent>>(1024);
  std::vector<std::shared_ptr<QueryEventChan>> outs = FanOut(input, 1024, blocking, dropping);
  std::vector<std::atomic<std::uint64_t>> received(outs.size());
  std::vector<std::shared_ptr<Signal>> consumers;
  for (std::size_t i = 0; i < outs.size(); ++i) {
    consumers.push_back(Go("consumer", [out = outs[i], &n = received[i]] {
      while (out->Recv()) n.fetch_add(1, std::memory_order_relaxed);
    }));
  }

  std::size_t i = 0;
  const std::uint64_t before = qv::bench::Allocations();
  for (auto _ : state) {
    input->Send(events[i]);
    i = (i + 1) & (events.size() - 1);
  }
  input->Close();
  for (const auto& done : consumers) done->Wait();
  state.counters["allocs_per_event"] = benchmark::Counter(
      static_cast<double>(qv::bench::Allocations() - before), benchmark::Counter::kAvgIterations);
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (dropping > 0) {
    state.counters["dropping_output_share"] =
        static_cast<double>(received.back().load()) / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_FanOut)->Args({1, 1})->Args({2, 0})->UseRealTime();

// Outcome codes (one digest sent in eight) sent to TrackSamplesDigests, counted by its own thread; no
// tick arrives while timing.
void BM_TrackSamplesDigests(benchmark::State& state) {
  auto queue = MakeSampleDigestStateQueue(500);  // the default digest-queue-size
  auto ticks = MakeChan<TickTime>(1);
  SamplingContext ctx;
  ctx.stats = MakeChan<telemetry::Sample>(telemetry::kSampleQueueCapacity);
  ctx.agentMetricName = "qv_es_query";
  std::shared_ptr<Signal> done =
      Go("TrackSamplesDigests", [queue, ticks, ctx] { TrackSamplesDigests(nullptr, queue, ticks, ctx); });

  std::uint8_t code = 0;
  const std::uint64_t before = qv::bench::Allocations();
  for (auto _ : state) {
    queue->Send(static_cast<SampleDigestState>(code));
    code = static_cast<std::uint8_t>((code + 1) & 7);
  }
  queue->Close();
  done->Wait();
  state.counters["allocs_per_state"] = benchmark::Counter(
      static_cast<double>(qv::bench::Allocations() - before), benchmark::Counter::kAvgIterations);
  state.counters["states_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TrackSamplesDigests)->UseRealTime();

}  // namespace
}  // namespace qv::query
