// Connection tracking costs.
//
// BM_SyncSegment: the per-segment procedure and reassembly in sync mode, with a handler that
// answers every message at once. A replayed stream of request/response exchanges over N client
// connections goes through a sniffer's allocation-free loop; reports ns per segment and the heap
// allocations per segment once every connection exists (counted by the shared global operator new, alloc_counter.h).
// BM_ConnectionMemory: heap bytes per tracked connection (8000 connections, each with one exchange
// done), measured with mallinfo2 while the table holds them.
// BM_AsyncSegment: async mode with 8000 live connections, their tasks on the shared worker pool;
// reports segments per second (the whole run, draining included), the process's threads at the end
// of the capture, and heap bytes per live connection. The handler answers at once ("done") or keeps
// each request until its response ("needmore"), which arms and stops the stall timer per exchange.

#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "capture/tcp_packet.h"
#include "capture/tcp_packet_generator.h"
#include "tcp/connection_sniffer.h"


namespace qv::tcp {
namespace {

constexpr std::uint32_t kServer = 10 | 0 << 8 | 0 << 16 | 5u << 24;  // 10.0.0.5, wire order
constexpr std::uint32_t kClient = 10 | 0 << 8 | 0 << 16 | 9u << 24;  // 10.0.0.9
const std::string kRequest = "GET /logs-*/_search?q=status:500 HTTP/1.1\r\nHost: es\r\n\r\n" + std::string(150, 'q');
const std::string kResponse = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n" + std::string(450, 'r');

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Segments of `conns` clients: a SYN each, then `exchanges` request/response pairs per client,
// round robin over the clients. Payloads view the two static texts.
std::vector<capture::TcpPacket> Workload(int conns, int exchanges) {
  std::vector<capture::TcpPacket> out;
  out.reserve(static_cast<std::size_t>(conns) * (1 + 2 * exchanges));
  auto seg = [](int client, bool request) {
    capture::TcpPacket p;
    p.SrcAddr0 = request ? kClient : kServer;
    p.DstAddr0 = request ? kServer : kClient;
    p.Source = request ? static_cast<std::uint16_t>(20000 + client) : 9200;
    p.Dest = request ? 9200 : static_cast<std::uint16_t>(20000 + client);
    p.HeaderLen = 40;
    p.Flags = capture::kTcpAck | capture::kTcpPsh;
    return p;
  };
  for (int c = 0; c < conns; ++c) {
    capture::TcpPacket syn = seg(c, true);
    syn.Flags = capture::kTcpSyn;
    syn.Seq = 1000;
    out.push_back(syn);
  }
  for (int e = 0; e < exchanges; ++e) {
    for (int c = 0; c < conns; ++c) {
      const std::uint32_t req_seq = 1001 + e * static_cast<std::uint32_t>(kRequest.size());
      const std::uint32_t rsp_seq = 5001 + e * static_cast<std::uint32_t>(kResponse.size());
      capture::TcpPacket q = seg(c, true);
      q.Seq = req_seq;
      q.AckSeq = rsp_seq;
      q.Payload = bytes(kRequest);
      out.push_back(q);
      capture::TcpPacket r = seg(c, false);
      r.Seq = rsp_seq;
      r.AckSeq = req_seq + static_cast<std::uint32_t>(kRequest.size());
      r.Payload = bytes(kResponse);
      out.push_back(r);
    }
  }
  return out;
}

// Replays the workload into one reused record, as the allocation-free capture loop does. Calls
// `at_mark` before segment `mark` and `at_end` after the last one.
class ReplaySource final : public capture::TcpPacketGenerator {
 public:
  ReplaySource(const std::vector<capture::TcpPacket>& pkts, std::size_t mark, std::function<void()> at_mark,
               std::function<void()> at_end)
      : pkts_(pkts), mark_(mark), at_mark_(std::move(at_mark)), at_end_(std::move(at_end)) {}

  Error BreakLoop() override { return {}; }
  void Close() override {}
  int Datalink() override { return capture::kLinkTypeEthernet; }
  Result<capture::TcpPacket> GetPacket() override { return {{}, EndOfInput()}; }
  Result<capture::Stat> GetStats() override { return {}; }
  void LoopWithCallback(int count, capture::PacketConsumer consumer) override {
    LoopWithCallbackAllocless(count, std::move(consumer));
  }
  void LoopWithCallbackAllocless(int, capture::PacketConsumer consumer) override {
    capture::TcpPacket record;
    for (std::size_t i = 0; i < pkts_.size(); ++i) {
      if (i == mark_ && at_mark_) at_mark_();
      record = pkts_[i];
      consumer(record);
    }
    if (at_end_) at_end_();
  }
  Result<std::uint32_t> Setfilter(const std::string&) override { return {}; }

 private:
  const std::vector<capture::TcpPacket>& pkts_;
  std::size_t mark_;
  std::function<void()> at_mark_, at_end_;
};

class Handler final : public TcpConnectionHandler {
 public:
  explicit Handler(bool keep_requests) : keep_requests_(keep_requests) {}
  void OnClear() override {}
  DecoderResponse OnRequest(capture::PacketTime, TcpReader* r) override {
    if (r == nullptr) return DecoderResponse::DecoderDone;
    benchmark::DoNotOptimize(r->ReadByte());
    return keep_requests_ ? DecoderResponse::DecoderNeedMore : DecoderResponse::DecoderDone;
  }
  void OnReset() override {}
  DecoderResponse OnResponse(capture::PacketTime, TcpReader* r) override {
    if (r != nullptr) benchmark::DoNotOptimize(r->ReadByte());
    return DecoderResponse::DecoderDone;
  }

 private:
  bool keep_requests_;
};

TcpConnectionHandlerFactory Factory(bool keep_requests) {
  return [keep_requests] { return std::make_unique<Handler>(keep_requests); };
}

std::size_t HeapInUse() { return mallinfo2().uordblks; }

int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

const std::vector<TcpAddr> kBindings = {*TcpAddr::FromText("10.0.0.5", 9200)};

void BM_SyncSegment(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  const int exchanges = 400000 / conns;
  const std::vector<capture::TcpPacket> pkts = Workload(conns, exchanges);
  // Steady state: every connection exists and has had one exchange.
  const std::size_t mark = static_cast<std::size_t>(conns) * 3;
  std::uint64_t allocs = 0;
  std::uint64_t counted = 0;
  for (auto _ : state) {
    std::uint64_t at_mark = 0;
    auto src = std::make_unique<ReplaySource>(pkts, mark, [&] { at_mark = qv::bench::Allocations(); },
                                              [&] { allocs += qv::bench::Allocations() - at_mark; });
    auto sniffer = TcpConnectionSniffer::New("bench-sync", std::move(src), kBindings, Factory(false), false);
    sniffer->Run(8000);
    counted += pkts.size() - mark;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pkts.size()));
  state.counters["allocs_per_segment"] = static_cast<double>(allocs) / static_cast<double>(counted);
}
BENCHMARK(BM_SyncSegment)->Arg(100)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_ConnectionMemory(benchmark::State& state) {
  constexpr int kConns = 8000;
  const std::vector<capture::TcpPacket> pkts = Workload(kConns, 1);
  double per_conn = 0;
  for (auto _ : state) {
    std::size_t before = 0;
    auto src = std::make_unique<ReplaySource>(pkts, 0, [&] { before = HeapInUse(); },
                                              [&] { per_conn = double(HeapInUse() - before) / kConns; });
    auto sniffer = TcpConnectionSniffer::New("bench-mem", std::move(src), kBindings, Factory(false), false);
    sniffer->Run(kConns);
  }
  state.counters["bytes_per_conn"] = per_conn;
  state.counters["sizeof_TcpPacket"] = sizeof(capture::TcpPacket);
  state.counters["sizeof_tcpConnection"] = sizeof(tcpConnection);
}
BENCHMARK(BM_ConnectionMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_AsyncSegment(benchmark::State& state) {
  constexpr int kConns = 8000;
  const bool keep = state.range(0) != 0;
  const std::vector<capture::TcpPacket> pkts = Workload(kConns, 25);
  int threads = 0;
  double per_conn = 0;
  for (auto _ : state) {
    std::size_t before = 0;
    auto src = std::make_unique<ReplaySource>(pkts, 0, [&] { before = HeapInUse(); },
                                              [&] {
                                                threads = ProcessThreads();
                                                per_conn = double(HeapInUse() - before) / kConns;
                                              });
    auto sniffer = TcpConnectionSniffer::New("bench-async", std::move(src), kBindings, Factory(keep), false);
    sniffer->SetSyncMode(CapSyncMode::Async);
    sniffer->Run(kConns);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pkts.size()));
  state.SetLabel(keep ? "needmore" : "done");
  state.counters["threads"] = threads;
  state.counters["pool_workers"] = static_cast<double>(WorkerPool::Shared()->Threads());
  state.counters["bytes_per_conn"] = per_conn;
}
BENCHMARK(BM_AsyncSegment)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::tcp
