// Cost of the channel primitives: one thread alone, a hand-off between two threads, and several
// producers and consumers sharing one queue.

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

#include "base/chan.h"
#include "base/select.h"
#include "base/signal.h"

namespace qv {
namespace {

// Send and receive on one thread: the lock and buffer cost without any waiting.
void BM_ChanUncontendedSendRecv(benchmark::State& state) {
  Chan<int> ch(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    ch.Send(1);
    benchmark::DoNotOptimize(ch.Recv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanUncontendedSendRecv)->Arg(1)->Arg(100);

void BM_ChanTrySendTryRecv(benchmark::State& state) {
  Chan<int> ch(100);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ch.TrySend(1));
    benchmark::DoNotOptimize(ch.TryRecv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanTrySendTryRecv);

// A round trip through two queues and a second thread: each item wakes the other side.
void BM_ChanPingPong(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  Chan<int> ping(capacity);
  Chan<int> pong(capacity);
  std::thread echo([&] {
    while (auto v = ping.Recv()) pong.Send(*v);
  });
  for (auto _ : state) {
    ping.Send(1);
    benchmark::DoNotOptimize(pong.Recv());
  }
  ping.Close();
  echo.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanPingPong)->Arg(0)->Arg(1)->UseRealTime();

// One producer streaming into a buffered queue, one consumer draining it.
void BM_ChanStream(benchmark::State& state) {
  Chan<int> ch(static_cast<std::size_t>(state.range(0)));
  std::thread consumer([&] {
    while (ch.Recv()) {
    }
  });
  for (auto _ : state) ch.Send(1);
  ch.Close();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanStream)->Arg(0)->Arg(100)->Arg(1000)->UseRealTime();

// Contended: the benchmark's threads share one queue; even threads send, odd threads receive the
// same count, so every item sent is received.
std::shared_ptr<Chan<int>> shared_chan;

void BM_ChanContended(benchmark::State& state) {
  if (state.thread_index() == 0) shared_chan = MakeChan<int>(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (state.thread_index() % 2 == 0) {
      shared_chan->Send(1);
    } else {
      benchmark::DoNotOptimize(shared_chan->Recv());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanContended)->Arg(0)->Arg(128)->Threads(2)->Threads(4)->UseRealTime();

// A Select over two queues and a signal with one value ready: the price of the general path.
void BM_SelectOneReady(benchmark::State& state) {
  Chan<int> a(1);
  Chan<int> b(1);
  Signal stop;
  for (auto _ : state) {
    a.TrySend(1);
    benchmark::DoNotOptimize(Select().Recv(a).Recv(b).OnSignal(stop).Run());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectOneReady);

// A Select that parks and is woken by another thread's Send.
void BM_SelectPingPong(benchmark::State& state) {
  Chan<int> ping(0);
  Chan<int> pong(0);
  Signal stop;
  std::thread echo([&] {
    bool running = true;
    while (running) {
      Select()
          .Recv(ping, [&](std::optional<int> v) { pong.Send(*v); })
          .OnSignal(stop, [&] { running = false; })
          .Run();
    }
  });
  for (auto _ : state) {
    ping.Send(1);
    benchmark::DoNotOptimize(pong.Recv());
  }
  stop.Close();
  echo.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectPingPong)->UseRealTime();

}  // namespace
}  // namespace qv
