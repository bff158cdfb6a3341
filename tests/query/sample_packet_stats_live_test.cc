// SamplePacketStats over a real connection sniffer capturing on lo, between a client and a server of
// the test. Needs root.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "capture/loopback_traffic.h"
#include "host/dbstatus.h"
#include "query/sample_packet_stats.h"
#include "sampling_test_support.h"
#include "tcp/capture_devices.h"
#include "tcp/connection_sniffer.h"
#include "tcp/sniffer_factory.h"

namespace qv::query {
namespace {

using namespace std::chrono_literals;
using capture::testing::BoundSocket;
using testing::Points;
using testing::SamplingHarness;

// Takes every message as complete and counts the responses it is handed.
class DoneHandler final : public tcp::TcpConnectionHandler {
 public:
  explicit DoneHandler(std::shared_ptr<std::atomic<int>> responses) : responses_(std::move(responses)) {}
  void OnClear() override {}
  tcp::DecoderResponse OnRequest(capture::PacketTime, tcp::TcpReader*) override {
    return tcp::DecoderResponse::DecoderDone;
  }
  void OnReset() override {}
  tcp::DecoderResponse OnResponse(capture::PacketTime, tcp::TcpReader* reader) override {
    if (reader != nullptr) ++*responses_;
    return tcp::DecoderResponse::DecoderDone;
  }

 private:
  std::shared_ptr<std::atomic<int>> responses_;
};

TEST(SamplePacketStatsLive, ReportsTheSniffersCaptureAndByteTotalsAndEndsWithTheCapture) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  BoundSocket listener(SOCK_STREAM, "127.0.0.1");
  ASSERT_TRUE(listener.ok());
  ASSERT_EQ(listen(listener.fd(), 4), 0);

  tcp::Netdevice dev =
      tcp::DenormalizeBindings("127.0.0.1:" + std::to_string(listener.port()), false, true, "lo");
  ASSERT_FALSE(dev.Err) << dev.Err.Message();
  tcp::SnifferSettings settings;
  auto responses = std::make_shared<std::atomic<int>>(0);
  settings.handlerFactory = [responses] { return std::make_unique<DoneHandler>(responses); };
  auto made = tcp::NewTcpConnectionSniffer(dev, 1 << 20, 65535, 10, settings);
  ASSERT_FALSE(made.err) << made.err.Message();
  std::shared_ptr<tcp::TcpConnectionSniffer> sniffer = made.value;
  std::thread run([sniffer] { sniffer->Run(100); });
  // Runs once registered; until then its statistics answer end of input.
  while (!sniffer->GetPacketStats().ok()) std::this_thread::yield();

  SamplingHarness h;
  PacketStatsSources sources{[sniffer] { return sniffer->GetPacketStats(); },
                             [] {
                               const tcp::GlobalStats g = tcp::GetGlobalStats();
                               return ByteTotals{g.requestBytes, g.responseBytes};
                             },
                             nullptr};
  h.Start([&h, sources] { SamplePacketStats("lo", sources, h.ticks, h.ctx, true, 2); });

  // One connection that stays open, with a request and its answer.
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, listener.addr(), listener.addrLen()), 0) << std::strerror(errno);
  const int server = accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(server, 0);
  const std::string request = "GET /_search HTTP/1.1\r\n\r\n";
  const std::string response = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n";
  char buf[256];
  ASSERT_EQ(send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ASSERT_EQ(recv(server, buf, request.size(), MSG_WAITALL), static_cast<ssize_t>(request.size()));
  ASSERT_EQ(send(server, response.data(), response.size(), 0), static_cast<ssize_t>(response.size()));
  ASSERT_EQ(recv(client, buf, response.size(), MSG_WAITALL), static_cast<ssize_t>(response.size()));

  // Capture is asynchronous: tick until a sample taken after the sniffer handed on the response shows
  // the open connection (bounded).
  const std::string p = "agents.all.libpcap.lo";
  Points got;
  bool responseSeen = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    responseSeen = responses->load() > 0;
    h.clock.Advance(1s);
    host::SetCheckPoint(h.clock);  // as the metrics task does while the server's traffic flows
    got = h.TickAndRead();
  } while (!(responseSeen && got[p + ".connections_tracked.count"].value == 1) &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(responseSeen);

  EXPECT_EQ(got[p + ".connections_tracked.count"].type, telemetry::kTypeGauge);
  EXPECT_EQ(got[p + ".connections_tracked.count"].value, 1);
  EXPECT_GE(got[p + ".packets_captured.tput"].value, 4);  // SYN, SYN-ACK, request, response at least
  EXPECT_GE(got[p + ".packets_received.tput"].value, got[p + ".packets_captured.tput"].value);
  EXPECT_EQ(got[p + ".packets_dropped.tput"].type, telemetry::kTypeTotal);
  EXPECT_EQ(got[p + ".packets_ifdropped.tput"].type, telemetry::kTypeTotal);
  // The traffic has stopped: the reported byte totals are the sniffers' totals times the scale.
  h.clock.Advance(1s);
  got = h.TickAndRead();
  const tcp::GlobalStats totals = tcp::GetGlobalStats();
  EXPECT_GT(totals.requestBytes, request.size());
  EXPECT_GT(totals.responseBytes, response.size());
  EXPECT_EQ(got["host.status.bytes_received"].value, 2.0 * totals.requestBytes);
  EXPECT_EQ(got["host.status.bytes_sent"].value, 2.0 * totals.responseBytes);

  close(client);
  close(server);
  tcp::nukeAllSniffers();
  run.join();
  // The sniffer no longer runs: its statistics answer end of input and the task ends.
  h.Tick();
  EXPECT_TRUE(h.WaitDone());
  EXPECT_EQ(h.stats->Len(), 0u);
  host::ResetCheckPoint();
}

}  // namespace
}  // namespace qv::query
