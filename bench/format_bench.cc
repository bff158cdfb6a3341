// Cost of formatting one log-like line with four arguments.

#include <benchmark/benchmark.h>

#include "alloc_counter.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base/format.h"

// Every allocation of the process is counted (alloc_counter.h), so each benchmark can report its
// allocations per line.

namespace {

// Reports the allocations made per iteration since `start`.
void ReportAllocations(benchmark::State& state, long start) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(qv::bench::Allocations() - start) /
                                                   static_cast<double>(state.iterations()));
}

const std::string kDevice = "eth0";
const std::vector<std::string> kPorts = {"9200", "9300"};

// Sprintf returns a new string each time: one allocation for the result when it exceeds the
// small-string buffer.
void BM_Sprintf(benchmark::State& state) {
  int n = 0;
  const long start = qv::bench::Allocations();
  for (auto _ : state) {
    std::string s = qv::Sprintf("sniffer %s: %d packets, %q dropped after %v", kDevice, n++, "lost",
                                std::chrono::milliseconds(1500));
    benchmark::DoNotOptimize(s);
  }
  ReportAllocations(state, start);
}
BENCHMARK(BM_Sprintf);

// Appendf into a buffer the caller reuses, as the logger does: no allocation.
void BM_AppendfReused(benchmark::State& state) {
  std::string line;
  int n = 0;
  const long start = qv::bench::Allocations();
  for (auto _ : state) {
    line.clear();
    qv::Appendf(line, "sniffer %s: %d packets, %q dropped after %v", kDevice, n++, "lost",
                std::chrono::milliseconds(1500));
    benchmark::DoNotOptimize(line.data());
  }
  ReportAllocations(state, start);
}
BENCHMARK(BM_AppendfReused);

// A line with a list and a float, the heavier verbs.
void BM_SprintfListAndFloat(benchmark::State& state) {
  int n = 0;
  const long start = qv::bench::Allocations();
  for (auto _ : state) {
    std::string s = qv::Sprintf("watching %v on %s, %d conns, %.2f%% busy", kPorts, kDevice, n++, 12.345);
    benchmark::DoNotOptimize(s);
  }
  ReportAllocations(state, start);
}
BENCHMARK(BM_SprintfListAndFloat);

// The C library's formatter on a comparable line, for scale.
void BM_SnprintfBaseline(benchmark::State& state) {
  char buf[256];
  int n = 0;
  for (auto _ : state) {
    const int len = std::snprintf(buf, sizeof buf, "sniffer %s: %d packets, \"%s\" dropped after %s",
                                  kDevice.c_str(), n++, "lost", "1.5s");
    benchmark::DoNotOptimize(len);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_SnprintfBaseline);

}  // namespace

BENCHMARK_MAIN();
