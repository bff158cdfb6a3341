// Cost of logging on the packet path: a disabled level must cost one comparison and format nothing.
#include <benchmark/benchmark.h>

#include <string>

#include "host/ident.h"
#include "log/log.h"

namespace {

// Discards every line, but DoNotOptimize on its data keeps the write from being removed, so the
// enabled benchmarks measure formatting and locking without I/O.
class NullSink final : public qv::log::Sink {
 public:
  qv::Error Write(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return {};
  }
};

// The level is info, so this debug line is disabled and should cost one comparison and no
// formatting.
void BM_DisabledMacro(benchmark::State& state) {
  qv::log::SetLevel(qv::log::LogLevel::kInfo);
  std::string conn = "10.0.0.1:9200";
  for (auto _ : state) QV_DEBUGF("segment %s seq %d len %d", conn, 12345, 1460);
}
BENCHMARK(BM_DisabledMacro);

// The same disabled line as a plain function call, to compare with the macro's cost.
void BM_DisabledCall(benchmark::State& state) {
  qv::log::SetLevel(qv::log::LogLevel::kInfo);
  std::string conn = "10.0.0.1:9200";
  for (auto _ : state) qv::log::Debugf("segment %s seq %d len %d", conn, 12345, 1460);
}
BENCHMARK(BM_DisabledCall);

void BM_EnabledPrintf(benchmark::State& state) {
  // SetOutput hands back the previous sink, which is restored after the loop so later benchmarks
  // log where they did before.
  auto previous = qv::log::SetOutput(std::make_unique<NullSink>());
  qv::log::SetLevel(qv::log::LogLevel::kInfo);
  std::string conn = "10.0.0.1:9200";
  for (auto _ : state) qv::log::Printf("segment %s seq %d len %d", conn, 12345, 1460);
  qv::log::SetOutput(std::move(previous));
}
BENCHMARK(BM_EnabledPrintf);

void BM_EnabledPrintfThreads(benchmark::State& state) {
  // Static so that the sink thread 0 saves is the one it restores; only thread 0 swaps the output.
  static std::unique_ptr<qv::log::Sink> previous;
  if (state.thread_index() == 0) {
    previous = qv::log::SetOutput(std::make_unique<NullSink>());
    qv::log::SetLevel(qv::log::LogLevel::kInfo);
  }
  for (auto _ : state) qv::log::Println("connection", 42, "closed");
  if (state.thread_index() == 0) qv::log::SetOutput(std::move(previous));
}
BENCHMARK(BM_EnabledPrintfThreads)->Threads(2);

void BM_IDFromString(benchmark::State& state) {
  std::string text(static_cast<std::size_t>(state.range(0)), 'q');
  for (auto _ : state) benchmark::DoNotOptimize(qv::host::IDFromString(text));
  // Each iteration hashes Arg bytes, so the rate is reported in bytes per second.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IDFromString)->Arg(64)->Arg(1024);

}  // namespace
