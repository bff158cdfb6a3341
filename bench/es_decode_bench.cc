// HTTP decoding (option es-decode) on the packet path, against the handler that decodes nothing.
//
// BM_DecodeSegment/<handler>: a replayed stream of search exchanges over 1,000 client connections (a
// request of one segment, an answer of four) through a sniffer's allocation-free loop in sync mode;
// reports ns per segment, and the heap allocations per segment and per exchange once every connection
// exists. The decoding handlers' events go to a queue that a second thread drains, as the fan-out does.
// BM_DecodeConnectionMemory/<handler>: heap bytes per tracked connection once each of 8,000 connections
// has had one exchange and is idle, measured with mallinfo2 while the table holds them.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "capture/tcp_packet.h"
#include "capture/tcp_packet_generator.h"
#include "es/es_connection_state.h"
#include "es/es_decoder.h"
#include "tcp/connection_sniffer.h"

namespace qv::es {
namespace {

constexpr std::uint32_t kServer = 10 | 0 << 8 | 0 << 16 | 5u << 24;  // 10.0.0.5, wire order
constexpr std::uint32_t kClient = 10 | 1 << 8 | 2 << 16 | 9u << 24;  // 10.1.2.9
constexpr std::uint32_t kMss = 1448;

const std::string kRequestBody =
    "{\"query\":{\"bool\":{\"filter\":[{\"term\":{\"service\":\"checkout\"}},{\"range\":{\"@timestamp\":"
    "{\"gte\":\"now-15m\"}}}]}},\"size\":20}";
const std::string kRequest =
    "POST /logs-2024.05.01/_search HTTP/1.1\r\nHost: 10.0.0.5:9200\r\nUser-Agent: es-client/8.13\r\n"
    "Content-Type: application/json\r\nContent-Length: " +
    std::to_string(kRequestBody.size()) + "\r\n\r\n" + kRequestBody;
const std::string kAnswerBody = "{\"took\":3,\"hits\":{\"hits\":[" + std::string(4 * kMss, 'x') + "]}}";
const std::string kAnswer = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                            std::to_string(kAnswerBody.size()) + "\r\n\r\n" + kAnswerBody;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

capture::TcpPacket segment(int client, bool request) {
  capture::TcpPacket p;
  p.SrcAddr0 = request ? kClient : kServer;
  p.DstAddr0 = request ? kServer : kClient;
  p.Source = request ? static_cast<std::uint16_t>(20000 + client) : 9200;
  p.Dest = request ? 9200 : static_cast<std::uint16_t>(20000 + client);
  p.HeaderLen = 52;
  p.Flags = capture::kTcpAck | capture::kTcpPsh;
  return p;
}

// A SYN per client, then `exchanges` exchanges per client, round robin; the answers' segments of
// different clients interleave. Payloads view the static texts.
std::vector<capture::TcpPacket> Workload(int conns, int exchanges) {
  std::vector<capture::TcpPacket> out;
  for (int c = 0; c < conns; ++c) {
    capture::TcpPacket syn = segment(c, true);
    syn.Flags = capture::kTcpSyn;
    syn.Seq = 1000;
    out.push_back(syn);
  }
  const auto reqLen = static_cast<std::uint32_t>(kRequest.size());
  const auto rspLen = static_cast<std::uint32_t>(kAnswer.size());
  for (int e = 0; e < exchanges; ++e) {
    for (int c = 0; c < conns; ++c) {
      capture::TcpPacket q = segment(c, true);
      q.Seq = 1001 + static_cast<std::uint32_t>(e) * reqLen;
      q.AckSeq = 5001 + static_cast<std::uint32_t>(e) * rspLen;
      q.Payload = bytes(kRequest);
      q.Timestamp = capture::PacketTime(std::chrono::microseconds(e * 1000 + c));
      out.push_back(q);
    }
    for (std::uint32_t off = 0; off < rspLen; off += kMss) {
      for (int c = 0; c < conns; ++c) {
        capture::TcpPacket r = segment(c, false);
        r.Seq = 5001 + static_cast<std::uint32_t>(e) * rspLen + off;
        r.AckSeq = 1001 + static_cast<std::uint32_t>(e + 1) * reqLen;
        r.Payload = bytes(std::string_view(kAnswer).substr(off, kMss));
        r.Timestamp = capture::PacketTime(std::chrono::microseconds(e * 1000 + 500 + c));
        out.push_back(r);
      }
    }
  }
  return out;
}

// Replays the workload into one reused record, as the allocation-free capture loop does. Calls
// `atMark` before segment `mark` and `atEnd` after the last one.
class ReplaySource final : public capture::TcpPacketGenerator {
 public:
  ReplaySource(const std::vector<capture::TcpPacket>& pkts, std::size_t mark, std::function<void()> atMark,
               std::function<void()> atEnd)
      : pkts_(pkts), mark_(mark), atMark_(std::move(atMark)), atEnd_(std::move(atEnd)) {}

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
      if (i == mark_ && atMark_) atMark_();
      record = pkts_[i];
      consumer(record);
    }
    if (atEnd_) atEnd_();
  }
  Result<std::uint32_t> Setfilter(const std::string&) override { return {}; }

 private:
  const std::vector<capture::TcpPacket>& pkts_;
  std::size_t mark_;
  std::function<void()> atMark_, atEnd_;
};

const std::vector<tcp::TcpAddr> kBindings = {*tcp::TcpAddr::FromText("10.0.0.5", 9200)};

std::size_t HeapInUse() { return mallinfo2().uordblks; }

// The handler factory of a run and the thread that drains its events.
struct Handlers {
  // `window`: the decoding handlers' event batching (zero: each event goes to the queue at once).
  explicit Handlers(bool decode, std::chrono::nanoseconds window = std::chrono::milliseconds(5)) {
    factory =
        decode ? NewEsDecodingHandlerFactory({.events = events, .counters = counters, .eventWindow = window})
               : NewEsHandlerFactory(events);
    drain = std::thread([q = events] {
      while (q->Recv()) {
      }
    });
  }
  ~Handlers() {
    events->Close();
    drain.join();
  }
  std::shared_ptr<QueryEventQueue> events = MakeChan<std::shared_ptr<query::QueryEvent>>(1024);
  std::shared_ptr<DecodeCounters> counters = std::make_shared<DecodeCounters>();
  tcp::TcpConnectionHandlerFactory factory;
  std::thread drain;
};

void BM_DecodeSegment(benchmark::State& state) {
  const bool decode = state.range(0) != 0;
  constexpr int kConns = 1000;
  constexpr int kExchanges = 60;
  const std::vector<capture::TcpPacket> pkts = Workload(kConns, kExchanges);
  // Steady state: every connection exists and has had its first exchange.
  const std::size_t mark = static_cast<std::size_t>(kConns) * (1 + 1 + (kAnswer.size() + kMss - 1) / kMss);
  std::uint64_t allocs = 0;
  std::uint64_t counted = 0;
  std::uint64_t exchanges = 0;
  for (auto _ : state) {
    Handlers h(decode);
    std::uint64_t atMark = 0;
    auto src = std::make_unique<ReplaySource>(
        pkts, mark, [&] { atMark = bench::Allocations(); }, [&] { allocs += bench::Allocations() - atMark; });
    auto sniffer =
        tcp::TcpConnectionSniffer::New("bench-decode", std::move(src), kBindings, h.factory, false);
    sniffer->Run(8000);
    counted += pkts.size() - mark;
    exchanges += static_cast<std::uint64_t>(kConns) * (kExchanges - 1);
    const DecodeCountsSnapshot got = h.counters->Snapshot();
    if (decode && got.exchangesDecoded != static_cast<std::uint64_t>(kConns) * kExchanges) {
      static std::string why;
      why = "decoded " + std::to_string(got.exchangesDecoded) + " of " + std::to_string(kConns * kExchanges) +
            ", lost " + std::to_string(got.exchangesLost) + ", unparseable " +
            std::to_string(got.unparseableMessages);
      state.SkipWithError(why.c_str());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pkts.size()));
  state.SetLabel(decode ? "es-decode" : "plain");
  state.counters["allocs_per_segment"] = static_cast<double>(allocs) / static_cast<double>(counted);
  state.counters["allocs_per_exchange"] = static_cast<double>(allocs) / static_cast<double>(exchanges);
}
BENCHMARK(BM_DecodeSegment)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DecodeConnectionMemory(benchmark::State& state) {
  const bool decode = state.range(0) != 0;
  constexpr int kConns = 8000;
  const std::vector<capture::TcpPacket> pkts = Workload(kConns, 1);
  double perConn = 0;
  for (auto _ : state) {
    // Events go straight to the queue, so that waiting for the queue to drain leaves none behind.
    Handlers h(decode, std::chrono::nanoseconds(0));
    std::size_t before = 0;
    auto src = std::make_unique<ReplaySource>(
        pkts, 0, [&] { before = HeapInUse(); },
        [&] {
          // Events still queued are not the connections' memory.
          while (h.events->Len() > 0) std::this_thread::yield();
          perConn = double(HeapInUse() - before) / kConns;
        });
    auto sniffer =
        tcp::TcpConnectionSniffer::New("bench-decode-mem", std::move(src), kBindings, h.factory, false);
    sniffer->Run(kConns);
  }
  state.SetLabel(decode ? "es-decode" : "plain");
  state.counters["bytes_per_conn"] = perConn;
  state.counters["sizeof_handler"] =
      static_cast<double>(decode ? sizeof(EsDecoder) : sizeof(EsConnectionState));
}
BENCHMARK(BM_DecodeConnectionMemory)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::es
