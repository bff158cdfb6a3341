// libFuzzer target for the whole packet path: a sequence of segments made from the input runs through
// the frame decoder, a connection sniffer, reassembly and a handler that checks every reader it is
// given. Each frame lives in a buffer of its own that is freed when the sniffer returns from it, so a
// segment kept without being saved is an AddressSanitizer report.
//
// Input: byte 0 picks the capture mode (sync, async, auto), byte 1 the stream-length limit; then
// records of six bytes, one segment each (see Segment below). Sequence numbers start just below the
// 32-bit wrap, so ordinary inputs cross it.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "capture/pcap_writer.h"
#include "capture/tcp_packet.h"
#include "capture/tcp_packet_generator.h"
#include "log/log.h"
#include "tcp/connection_sniffer.h"
#include "tcp/reassembly.h"
#include "tcp/tcp_reader.h"
#include "tcp/worker_pool.h"

namespace {

using qv::capture::TcpPacket;
using qv::tcp::DecoderResponse;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr int kClients = 4;
constexpr std::uint16_t kServerPort = 9200;

// One segment record:
//   byte 0: bit 0 direction (1: server to client), bits 1-2 the client, bit 3 advance the task clock
//           by a second before this segment (stall timers of async connections fire)
//   byte 1: TCP flags (FIN, SYN, RST, PSH, ACK in the low five bits)
//   byte 2: sequence number offset (signed) from the next expected number of this direction
//   byte 3: acknowledgement offset (signed) from the next expected number of the other direction
//   byte 4: payload length (low six bits)
//   byte 5: payload content: letters, ending in ';' with bit 6, starting with '!' with bits 6 and 7
struct Segment {
  bool server = false;
  int client = 0;
  bool tick = false;
  std::vector<std::uint8_t> frame;
};

std::vector<Segment> segments(const std::uint8_t* data, std::size_t size) {
  std::uint32_t next[kClients][2];
  for (auto& n : next) {
    n[0] = 0xffffffc0;  // client
    n[1] = 0xffffff80;  // server
  }
  std::vector<Segment> out;
  for (std::size_t i = 0; i + 6 <= size; i += 6) {
    const std::uint8_t* r = data + i;
    Segment s;
    s.server = (r[0] & 1) != 0;
    s.client = (r[0] >> 1) & 3;
    s.tick = (r[0] & 8) != 0;
    const std::uint16_t flags = r[1] & 0x1f;
    const int dir = s.server ? 1 : 0;
    const std::uint32_t seq =
        next[s.client][dir] + static_cast<std::uint32_t>(static_cast<std::int8_t>(r[2]));
    const std::uint32_t ack =
        next[s.client][1 - dir] + static_cast<std::uint32_t>(static_cast<std::int8_t>(r[3]));
    std::string payload(r[4] & 63, static_cast<char>('a' + r[5] % 26));
    if (!payload.empty() && (r[5] & 0x40)) payload.back() = ';';
    if (!payload.empty() && (r[5] & 0xc0) == 0xc0) payload.front() = '!';
    std::uint32_t end = seq + static_cast<std::uint32_t>(payload.size());
    if (flags & (qv::capture::kTcpSyn | qv::capture::kTcpFin)) ++end;
    if (static_cast<std::int32_t>(end - next[s.client][dir]) > 0) next[s.client][dir] = end;

    const std::string client = "10.0.0." + std::to_string(10 + s.client);
    const auto port = static_cast<std::uint16_t>(40000 + s.client);
    qv::capture::FrameBuilder b;
    b.Ethernet();
    if (s.server) {
      b.Ipv4("10.0.0.5", client).Tcp(kServerPort, port);
    } else {
      b.Ipv4(client, "10.0.0.5").Tcp(port, kServerPort);
    }
    s.frame = b.Seq(seq).Ack(ack).Flags(flags).Payload(payload).Build();
    out.push_back(std::move(s));
  }
  return out;
}

// Checks every reader against the reassembly contract and answers like a small protocol: a message
// ends with ';', a request starting with '!' is not understood.
class CheckingHandler final : public qv::tcp::TcpConnectionHandler {
 public:
  explicit CheckingHandler(int limit) : limit_(limit) {}

  void OnClear() override {}
  void OnReset() override {}
  DecoderResponse OnRequest(qv::capture::PacketTime, qv::tcp::TcpReader* r) override {
    return message(true, r);
  }
  DecoderResponse OnResponse(qv::capture::PacketTime, qv::tcp::TcpReader* r) override {
    return message(false, r);
  }

 private:
  DecoderResponse message(bool request, qv::tcp::TcpReader* r) {
    if (r == nullptr) return DecoderResponse::DecoderDone;
    const qv::tcp::PayloadStatsResult st = r->PayloadStats();
    check(st.runSegments <= st.remaining);
    if (limit_ > 0) check(st.remaining <= static_cast<std::uint32_t>(limit_));
    std::string bytes;
    for (auto b = r->ReadByte(); b.err.IsNil(); b = r->ReadByte())
      bytes.push_back(static_cast<char>(b.value));
    check(bytes.size() == st.runBytes);
    check(!bytes.empty());

    // The same bytes again through Seek and Read; a longer read is short and leaves the position.
    auto back = r->Seek(0, 0);
    check(back.err.IsNil() && back.value == 0);
    std::string again(bytes.size() + 1, '\0');
    auto more = r->Read(std::span(reinterpret_cast<std::uint8_t*>(again.data()), again.size()));
    check(more.value == bytes.size() && !more.err.IsNil());
    auto exact = r->Read(std::span(reinterpret_cast<std::uint8_t*>(again.data()), bytes.size()));
    check(exact.value == bytes.size() && exact.err.IsNil());
    again.resize(bytes.size());
    check(again == bytes);

    if (request && bytes.front() == '!') return DecoderResponse::DecoderGiveUp;
    if (bytes.back() == ';') return DecoderResponse::DecoderDone;
    return DecoderResponse::DecoderNeedMore;
  }

  const int limit_;
};

// Hands the segments to the sniffer the way the capture handle does: one reused record viewing the
// frame's bytes, valid only during the call.
class SegmentSource final : public qv::capture::TcpPacketGenerator {
 public:
  SegmentSource(std::vector<Segment> segs, qv::FakeClock& clock) : segs_(std::move(segs)), clock_(clock) {}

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
    for (const Segment& s : segs_) {
      if (s.tick) clock_.Advance(std::chrono::seconds(1));
      auto frame = std::make_unique<std::uint8_t[]>(s.frame.size());
      std::copy(s.frame.begin(), s.frame.end(), frame.get());
      pcap_pkthdr h{};
      h.caplen = h.len = static_cast<bpf_u_int32>(s.frame.size());
      check(qv::capture::NewPacketAllocless(h, frame.get(), qv::capture::kLinkTypeEthernet, pkt) ==
            qv::capture::PktDecodeStatus::kOk);
      if (consumer(pkt)) return;
    }
  }
  qv::Result<std::uint32_t> Setfilter(const std::string&) override { return {0, {}}; }

 private:
  std::vector<Segment> segs_;
  qv::FakeClock& clock_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    qv::log::SetLevel(qv::log::LogLevel::kWarn);
    return true;
  }();
  (void)quiet;
  static qv::FakeClock clock;
  static auto pool = std::make_shared<qv::tcp::WorkerPool>(1, "fuzz-tasks");
  if (size < 2) return 0;
  const auto mode = static_cast<qv::tcp::CapSyncMode>(data[0] % 3);
  const int limit = data[1] % 12;
  qv::tcp::SetStreamLengthLimit(limit);

  auto source = std::make_unique<SegmentSource>(segments(data + 2, size - 2), clock);
  auto sniffer = qv::tcp::TcpConnectionSniffer::New(
      "fuzz", std::move(source), {*qv::tcp::TcpAddr::FromText("10.0.0.5", kServerPort)},
      [limit] { return std::make_unique<CheckingHandler>(limit); }, false);
  sniffer->SetSyncMode(mode);
  sniffer->SetTaskRuntime(pool, clock);
  sniffer->Run(1 + data[1] / 64);  // room for 1 to 4 connections: eviction too
  check(sniffer->ActiveAsyncConns() == 0);
  return 0;
}
