// Memory under connection churn: a million short connections through a table of max-conn entries, made
// in memory and fed to a sniffer in sync mode with the decoding handler (es-decode). Half of the
// connections end with a FIN; the other half are left open and leave the table by eviction. The
// resident set size is read after the first 100,000 connections and at the end: the table, the usage
// list and the handlers must not grow with the number of connections seen.
//
//   churn_prog [CONNECTIONS [MAXCONN]]
// Prints the RESULT line of bench_result.h with rss_100k_kb, rss_end_kb and their difference.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "bench_result.h"
#include "capture/pcap_writer.h"
#include "capture/tcp_packet.h"
#include "capture/tcp_packet_generator.h"
#include "es/es_decoder.h"
#include "log/log.h"
#include "tcp/connection_sniffer.h"

namespace {

using qv::capture::FrameBuilder;
using qv::capture::TcpPacket;

long CurrentRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

constexpr char kRequest[] = "GET /logs-2026.12/_search HTTP/1.1\r\nHost: es\r\nContent-Length: 0\r\n\r\n";
constexpr char kResponse[] =
    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}";

// What the source saw, read after the sniffer has closed (and destroyed) it.
struct ChurnCounts {
  std::uint64_t frames = 0;
  long rssAtSample = 0;
};

// Frames of connection n, one at a time, in the order a client and the server would send them.
class ChurnSource final : public qv::capture::TcpPacketGenerator {
 public:
  ChurnSource(std::uint64_t connections, std::uint64_t sampleAt, std::shared_ptr<ChurnCounts> counts)
      : connections_(connections), sampleAt_(sampleAt), counts_(std::move(counts)) {}

  qv::Error BreakLoop() override { return {}; }
  void Close() override {}
  int Datalink() override { return qv::capture::kLinkTypeEthernet; }
  qv::Result<TcpPacket> GetPacket() override { return {{}, qv::EndOfInput()}; }
  qv::Result<qv::capture::Stat> GetStats() override { return {{}, {}}; }
  void LoopWithCallback(int count, qv::capture::PacketConsumer consumer) override {
    LoopWithCallbackAllocless(count, std::move(consumer));
  }
  void LoopWithCallbackAllocless(int, qv::capture::PacketConsumer consumer) override {
    TcpPacket pkt;
    for (std::uint64_t n = 0; n < connections_; ++n) {
      const std::string client = "10." + std::to_string((n >> 16) & 0xff) + "." +
                                 std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff);
      const auto port = static_cast<std::uint16_t>(20000 + (n >> 24));
      const std::uint32_t c = 1000;
      const std::uint32_t s = 5000;
      const std::uint32_t reqEnd = c + 1 + sizeof kRequest - 1;
      const std::uint32_t rspEnd = s + 1 + sizeof kResponse - 1;
      auto up = [&](std::uint16_t flags, std::uint32_t seq, std::uint32_t ack, std::string_view payload) {
        return FrameBuilder()
            .Ethernet()
            .Ipv4(client, "10.0.0.5")
            .Tcp(port, 9200)
            .Seq(seq)
            .Ack(ack)
            .Flags(flags)
            .Payload(payload)
            .Build();
      };
      auto down = [&](std::uint16_t flags, std::uint32_t seq, std::uint32_t ack, std::string_view payload) {
        return FrameBuilder()
            .Ethernet()
            .Ipv4("10.0.0.5", client)
            .Tcp(9200, port)
            .Seq(seq)
            .Ack(ack)
            .Flags(flags)
            .Payload(payload)
            .Build();
      };
      using namespace qv::capture;
      frames_.clear();
      frames_.push_back(up(kTcpSyn, c, 0, ""));
      frames_.push_back(down(kTcpSyn | kTcpAck, s, c + 1, ""));
      frames_.push_back(up(kTcpPsh | kTcpAck, c + 1, s + 1, kRequest));
      frames_.push_back(down(kTcpPsh | kTcpAck, s + 1, reqEnd, kResponse));
      if (n % 2 == 0) frames_.push_back(up(kTcpFin | kTcpAck, reqEnd, rspEnd, ""));
      for (const auto& f : frames_) {
        pcap_pkthdr h{};
        h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
        h.ts.tv_sec = 1700000000 + static_cast<time_t>(n / 1000);
        if (NewPacketAllocless(h, f.data(), kLinkTypeEthernet, pkt) != PktDecodeStatus::kOk) continue;
        ++counts_->frames;
        if (consumer(pkt)) return;
      }
      if (n + 1 == sampleAt_) counts_->rssAtSample = CurrentRssKb();
    }
  }
  qv::Result<std::uint32_t> Setfilter(const std::string&) override { return {0, {}}; }

 private:
  const std::uint64_t connections_;
  const std::uint64_t sampleAt_;
  std::shared_ptr<ChurnCounts> counts_;
  std::vector<std::vector<std::uint8_t>> frames_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t connections = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const int maxConn = argc > 2 ? std::atoi(argv[2]) : 8000;
  if (connections < 100000 || maxConn < 1) {
    std::fprintf(stderr, "usage: churn_prog [CONNECTIONS >= 100000 [MAXCONN]]\n");
    return 2;
  }
  qv::log::SetLevel(qv::log::LogLevel::kWarn);
  auto events = qv::MakeChan<std::shared_ptr<qv::query::QueryEvent>>(1024);
  std::thread drain([events] {
    while (events->Recv()) {
    }
  });
  auto counts = std::make_shared<ChurnCounts>();
  auto source = std::make_unique<ChurnSource>(connections, 100000, counts);
  auto sniffer = qv::tcp::TcpConnectionSniffer::New(
      "churn", std::move(source), {*qv::tcp::TcpAddr::FromText("10.0.0.5", 9200)},
      qv::es::NewEsDecodingHandlerFactory({.events = events}), false);
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = qv::bench::CpuSeconds();
  sniffer->Run(maxConn);
  const double wall = qv::bench::Seconds(start);
  const double cpu = qv::bench::CpuSeconds() - cpuStart;
  const long rssEnd = CurrentRssKb();
  events->Close();
  drain.join();
  qv::bench::PrintResult(
      "churn " + std::to_string(connections) + " connections, max-conn " + std::to_string(maxConn),
      counts->frames, wall, cpu, qv::bench::PeakRssKb(),
      "rss_100k_kb=" + std::to_string(counts->rssAtSample) + " rss_end_kb=" + std::to_string(rssEnd) +
          " growth_kb=" + std::to_string(rssEnd - counts->rssAtSample));
  return 0;
}
