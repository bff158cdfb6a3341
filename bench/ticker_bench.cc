// One tick of the multi-rate ticker, end to end on a fake clock: the timer fires, the tick task wakes,
// runs its delivery pass over every subscriber and re-arms. Subscribers either read every tick or
// never read (each then costs one extra non-blocking receive and a counted drop per tick). The
// difference between subscriber counts is the cost of the pass; the rest is the thread hand-off.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "telemetry/ticker.h"

namespace {

using namespace std::chrono_literals;

void BM_TickDelivery(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  const bool stalled = state.range(1) != 0;
  qv::FakeClock clock;
  auto ticker = qv::telemetry::Ticker::New(1s, -1ns, clock);
  clock.BlockUntilTimers(1);
  std::vector<std::shared_ptr<qv::telemetry::Subscriber>> subs;
  std::vector<std::shared_ptr<qv::telemetry::TickChan>> chans;
  for (int i = 0; i < subscribers; ++i) {
    subs.push_back(ticker->Subscribe("sub-" + std::to_string(i)));
    chans.push_back(subs.back()->C());
  }
  for (auto _ : state) {
    clock.Advance(1s);
    clock.BlockUntilTimers(1);
    if (!stalled) {
      for (auto& ch : chans) benchmark::DoNotOptimize(ch->TryRecv());
    }
  }
  state.counters["dropped"] = static_cast<double>(ticker->Dropped());
  ticker->Stop();
  for (auto& s : subs) s->Unsubscribe();
}
BENCHMARK(BM_TickDelivery)
    ->ArgNames({"subscribers", "stalled"})
    ->ArgsProduct({{0, 12, 100, 1000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
