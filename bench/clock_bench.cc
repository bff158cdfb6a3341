// Cost of the timers that per-connection stall timeouts use: re-arming one among thousands pending,
// and creating and dropping one.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/clock.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Re-arm one of N pending AfterFunc timers of the real clock (none falls due during the run).
void BM_RealClockResetAmongPending(benchmark::State& state) {
  RealClock clock;
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<Timer>> timers;
  for (std::size_t i = 0; i < n; ++i) timers.push_back(clock.AfterFunc(1h + std::chrono::seconds(i), [] {}));
  std::size_t i = 0;
  for (auto _ : state) {
    timers[i]->Reset(1h + std::chrono::milliseconds(i));
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RealClockResetAmongPending)->Arg(1)->Arg(8000);

void BM_RealClockAfterFuncCreateAndDrop(benchmark::State& state) {
  RealClock clock;
  for (auto _ : state) {
    auto timer = clock.AfterFunc(1h, [] {});
    benchmark::DoNotOptimize(timer.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RealClockAfterFuncCreateAndDrop);

// Firing on a fake clock: per timer, the heap pop and the callback.
void BM_FakeClockAdvanceFires(benchmark::State& state) {
  FakeClock clock;
  int fired = 0;
  auto timer = clock.AfterFunc(1ms, [&] { ++fired; });
  for (auto _ : state) {
    timer->Reset(1ms);
    clock.Advance(1ms);
  }
  benchmark::DoNotOptimize(fired);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FakeClockAdvanceFires);

}  // namespace
}  // namespace qv
