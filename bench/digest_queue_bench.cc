// Cost of offering a query family to the digest queue, which the sampling task does for every event:
// a known family (one lookup and one relink under the lock, nothing allocated) and a new one (the
// record is built and buffered and the ID remembered, evicting the least recently used one when the
// set is full). Heap allocations are counted by the shared global operator new (alloc_counter.h).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "query/digest_queue.h"

namespace qv::query {
namespace {

// A digest of a typical length.
const std::string kDigest =
    "GET /logs-*/_search {\"query\":{\"bool\":{\"filter\":[{\"term\":{\"svc\":?}}]}}}";

// A queue whose sender never runs (no tick arrives), ended when the object goes.
class IdleQueue {
 public:
  IdleQueue(int queueSize, std::int64_t setCapacity) {
    auto r = NewDigestQueue(
        queueSize, setCapacity, kObfuscateRaw, [](std::span<const QueryRecord>) { return Error(); }, ticks_);
    if (!r.ok()) throw std::runtime_error(r.err.Message());
    dq_ = r.value;
  }
  ~IdleQueue() {
    ticks_->Close();
    dq_->Done()->Wait();
  }
  IdleQueue(const IdleQueue&) = delete;
  IdleQueue& operator=(const IdleQueue&) = delete;

  DigestQueue& operator*() const { return *dq_; }

 private:
  std::shared_ptr<DigestTickChan> ticks_ = MakeChan<Clock::WallTime>(1);
  std::shared_ptr<DigestQueue> dq_;
};

// Arg: the set capacity (the agent's default is 20000), filled with known families offered in a
// random order.
void BM_QueueQueryDigestKnown(benchmark::State& state) {
  const auto families = static_cast<std::uint64_t>(state.range(0));
  IdleQueue dq(static_cast<int>(families), static_cast<std::int64_t>(families));
  std::vector<std::uint64_t> ids(1 << 16);
  std::mt19937_64 rng(1);
  for (std::uint64_t& id : ids) id = 1 + rng() % families;
  for (std::uint64_t id = 1; id <= families; ++id) (*dq).QueueQueryDigest(id, 0, "", kDigest);
  std::size_t i = 0;
  const std::uint64_t before = qv::bench::Allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize((*dq).QueueQueryDigest(ids[i], 1700000000, "", kDigest));
    i = (i + 1) & (ids.size() - 1);
  }
  state.counters["allocs_per_op"] = benchmark::Counter(static_cast<double>(qv::bench::Allocations() - before),
                                                       benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_QueueQueryDigestKnown)->Arg(20000)->Arg(100000);

// A new family every time, in queues of 65536 records (refilled between rounds, untimed). Arg: the set
// capacity; with 1024 nearly every offer evicts the least recently used ID, with 131072 none does.
void BM_QueueQueryDigestNew(benchmark::State& state) {
  constexpr int kRound = 1 << 16;
  const std::int64_t setCapacity = state.range(0);
  auto dq = std::make_unique<IdleQueue>(kRound, setCapacity);
  std::uint64_t id = 0;
  int left = kRound;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      dq.reset();
      dq = std::make_unique<IdleQueue>(kRound, setCapacity);
      left = kRound;
      state.ResumeTiming();
    }
    const std::uint64_t before = qv::bench::Allocations();
    if ((**dq).QueueQueryDigest(++id, 1700000000, "", kDigest) != QueueStatus::kQueued) {
      state.SkipWithError("not accepted");
      break;
    }
    allocations += qv::bench::Allocations() - before;
    --left;
  }
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_QueueQueryDigestNew)->Arg(1024)->Arg(131072);

}  // namespace
}  // namespace qv::query
