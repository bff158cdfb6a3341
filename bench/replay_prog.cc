// The in-process packet path over a capture file: the dump-file sniffer with the Elasticsearch handler
// factory, sync mode, max-conn 8000, the whole file in one Run.
//
//   replay_prog FILE BINDINGS [MAXCONN [decode|decode-only]]
//
// With "decode" the handlers are the decoding ones (option es-decode) and a task drains the event
// queue as the agent's fan-out would (it blocks while the queue is empty, so each event wakes it); the
// result is named "replay+es-decode" and carries what decoding counted. "decode-only" decodes without
// an event queue (every event is dropped at once), which leaves out the hand-off to the consumer:
// "replay+es-decode-only".
//
// Prints one RESULT line (bench_result.h) with the frames of the file (counted in a pass before the timed
// run, which also brings the file into the page cache), the heap allocations made during Run (a counting
// global operator new) in total and per frame, and the request/response byte totals the sniffer saw.

#include <pcap/pcap.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "alloc_counter.h"
#include "bench_result.h"
#include "es/es_connection_state.h"
#include "es/es_decoder.h"
#include "log/log.h"
#include "tcp/connection_sniffer.h"
#include "tcp/sniffer_factory.h"

namespace {

// CPU time of the calling thread: the capture thread's own work, without the event consumer's and
// without the waits a loaded machine adds to wall time.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// User and system time of the calling thread: the system part is mostly the kernel copying the file
// into the read buffer, the user part the packet path itself.
std::pair<double, double> threadUserSys() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return {sec(ru.ru_utime), sec(ru.ru_stime)};
}

std::uint64_t CountFrames(const char* file) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(file, err);
  if (p == nullptr) return 0;
  std::uint64_t n = 0;
  pcap_pkthdr* h = nullptr;
  const u_char* d = nullptr;
  while (pcap_next_ex(p, &h, &d) == 1) ++n;
  pcap_close(p);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 5 ? argv[4] : "";
  if (argc < 3 || argc > 5 || (argc == 5 && mode != "decode" && mode != "decode-only")) {
    std::fprintf(stderr, "usage: replay_prog FILE BINDINGS [MAXCONN [decode|decode-only]]\n");
    return 2;
  }
  const int maxConn = argc >= 4 ? std::atoi(argv[3]) : 8000;
  const bool decode = !mode.empty();
  const std::uint64_t frames = CountFrames(argv[1]);
  qv::log::SetLevel(qv::log::LogLevel::kWarn);

  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = qv::bench::CpuSeconds();
  auto events = qv::MakeChan<std::shared_ptr<qv::query::QueryEvent>>(1024);
  qv::tcp::SnifferSettings settings;
  auto counters = std::make_shared<qv::es::DecodeCounters>();
  settings.handlerFactory = decode
                                ? qv::es::NewEsDecodingHandlerFactory(
                                      {.events = mode == "decode" ? events : nullptr, .counters = counters})
                                : qv::es::NewEsHandlerFactory(events);
  std::thread drain([events] {
    while (events->Recv()) {
    }
  });
  auto sniffer = qv::tcp::NewTcpDumpSniffer(argv[1], argv[2], settings);
  if (sniffer.err) {
    std::fprintf(stderr, "replay_prog: %s\n", sniffer.err.Message().c_str());
    return 1;
  }
  sniffer.value->SetSyncMode(qv::tcp::CapSyncMode::Sync);
  const std::uint64_t allocsBefore = qv::bench::Allocations();
  const std::uint64_t bytesBefore = qv::bench::AllocatedBytes();
  const auto runStart = std::chrono::steady_clock::now();
  const double threadStart = threadCpuSeconds();
  const auto [userStart, sysStart] = threadUserSys();
  sniffer.value->Run(maxConn);
  const double runThreadCpu = threadCpuSeconds() - threadStart;
  const auto [userEnd, sysEnd] = threadUserSys();
  const double runWall = qv::bench::Seconds(runStart);
  const std::uint64_t allocs = qv::bench::Allocations() - allocsBefore;
  const std::uint64_t allocBytes = qv::bench::AllocatedBytes() - bytesBefore;
  sniffer.value.reset();
  events->Close();
  drain.join();
  const double wall = qv::bench::Seconds(start);
  const auto totals = qv::tcp::GetGlobalStats();
  const qv::es::DecodeCountsSnapshot counts = counters->Snapshot();
  char extra[512];
  std::snprintf(
      extra, sizeof extra,
      "run_wall=%.3f run_thread_cpu=%.3f run_user=%.3f run_sys=%.3f "
      "allocs=%llu allocs_per_frame=%.4f alloc_bytes=%llu req_bytes=%llu rsp_bytes=%llu "
      "exchanges=%llu lost=%llu unparseable=%llu skipped_bytes=%llu events_dropped=%llu",
      runWall, runThreadCpu, userEnd - userStart, sysEnd - sysStart, static_cast<unsigned long long>(allocs),
      frames ? static_cast<double>(allocs) / static_cast<double>(frames) : 0.0,
      static_cast<unsigned long long>(allocBytes), static_cast<unsigned long long>(totals.requestBytes),
      static_cast<unsigned long long>(totals.responseBytes),
      static_cast<unsigned long long>(counts.exchangesDecoded),
      static_cast<unsigned long long>(counts.exchangesLost),
      static_cast<unsigned long long>(counts.unparseableMessages),
      static_cast<unsigned long long>(counts.bytesSkipped),
      static_cast<unsigned long long>(counts.eventsDropped));
  qv::bench::PrintResult(decode ? "replay+es-" + mode : "replay", frames, wall,
                         qv::bench::CpuSeconds() - cpuStart, qv::bench::PeakRssKb(), extra);
  return 0;
}
