// The cost of TLS on the packet path: the curl workload of testdata/make-tls-captures (six connections,
// TLS 1.3 with each AEAD and TLS 1.2 with each ECDHE AEAD, four exchanges each) replayed from memory
// through a sniffer in sync mode into the HTTP decoder.
//
// BM_TlsExchange/0: the same workload over plain HTTP, the decoder alone (the floor).
// BM_TlsExchange/1: TLS without keys: records framed, hellos read, application data counted.
// BM_TlsExchange/2: TLS with the key log: decrypted and decoded (the handshakes' key derivations included).
// Each reports the time per exchange.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture/pcap.h"
#include "capture/tcp_packet_generator.h"
#include "es/es_decoder.h"
#include "tcp/connection_sniffer.h"
#include "tls/tls_handler.h"

namespace qv::tls {
namespace {

// The captures, from the source tree (QV_SOURCE_DIR, else the working directory, as scripts/bench runs).
std::filesystem::path Testdata() {
  const char* src = std::getenv("QV_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "testdata";
}

std::vector<capture::TcpPacket> Load(const std::string& name) {
  auto h = capture::Pcap::OpenOffline((Testdata() / name).string());
  if (!h.err.IsNil()) return {};
  capture::LibpcapTcpPacketGenerator source(std::move(h.value));
  std::vector<capture::TcpPacket> out;
  for (auto p = source.GetPacket(); p.err.IsNil(); p = source.GetPacket()) {
    p.value.Save();
    out.push_back(p.value);
  }
  return out;
}

// Replays saved packets into one reused record, as the allocation-free capture loop does.
class ReplaySource final : public capture::TcpPacketGenerator {
 public:
  explicit ReplaySource(const std::vector<capture::TcpPacket>& pkts) : pkts_(pkts) {}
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
    for (const capture::TcpPacket& p : pkts_) {
      record = p;
      consumer(record);
    }
  }
  Result<std::uint32_t> Setfilter(const std::string&) override { return {}; }

 private:
  const std::vector<capture::TcpPacket>& pkts_;
};

tcp::TcpAddr ServerOf(const std::vector<capture::TcpPacket>& pkts) {
  return *tcp::TcpAddr::FromText("127.0.0.1", pkts.front().Dest);
}

void BM_TlsExchange(benchmark::State& state) {
  const int variant = static_cast<int>(state.range(0));
  const std::vector<capture::TcpPacket> pkts = Load(variant == 0 ? "tls_curl_plain.pcap" : "tls_curl.pcap");
  if (pkts.empty()) {
    state.SkipWithError("testdata capture missing");
    return;
  }
  auto settings = std::make_shared<TlsSettings>();
  settings->counters = std::make_shared<TlsCounters>();
  const std::string keyLog = (std::filesystem::temp_directory_path() / "tls_decrypt_bench.keylog").string();
  if (variant == 2) {
    std::filesystem::copy_file(Testdata() / "tls_curl.keylog", keyLog,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(keyLog.c_str(), 0600);
  }
  auto counters = std::make_shared<es::DecodeCounters>();
  std::uint64_t exchanges = 0;
  for (auto _ : state) {
    if (variant == 2) {
      // A connection's secrets are forgotten when it ends: each replay reads the key log afresh.
      state.PauseTiming();
      settings->keyLog = KeyLog::Open(keyLog, settings->counters).value;
      state.ResumeTiming();
    }
    auto events = MakeChan<std::shared_ptr<query::QueryEvent>>(1024);
    tcp::TcpConnectionHandlerFactory factory =
        es::NewEsDecodingHandlerFactory({.events = events, .counters = counters, .eventWindow = {}});
    if (variant != 0) factory = NewTlsHandlerFactory(std::move(factory), settings);
    auto sniffer = tcp::TcpConnectionSniffer::New("bench-tls", std::make_unique<ReplaySource>(pkts),
                                                  {ServerOf(pkts)}, std::move(factory), false);
    sniffer->Run(100);
    exchanges += 24;
  }
  // Seconds per exchange (printed with an SI prefix), and the exchanges decoded per replay (24 but for
  // TLS without keys).
  state.counters["per_exchange"] = benchmark::Counter(
      static_cast<double>(exchanges), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["decoded"] = static_cast<double>(counters->Snapshot().exchangesDecoded) /
                              static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_TlsExchange)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::tls
