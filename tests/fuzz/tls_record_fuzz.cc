// libFuzzer target for TLS reading: one TLS handler (in front of a handler that reads every byte it is
// given) is driven with an arbitrary sequence of segments. Each step is a byte, then its arguments
// (make_tls_seeds.cc writes seeds from the TLS captures):
//
//   step % 3 == 0 / 1   a request / response segment: a 16-bit length and the payload; bit 0x80 of the
//                       step leaves a gap of 1000 bytes before it, bit 0x40 repeats the last 8 bytes
//                       of the direction before it (a retransmission overlapping new bytes)
//   step % 3 == 2       OnClear
//
// Payloads sit in buffers of exactly their size, so any read past them is an AddressSanitizer report.
// Counters must stay consistent: no hello is counted for a connection that was dropped before it.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tls/tls_handler.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class Reading final : public qv::tcp::TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnReset() override {}
  qv::tcp::DecoderResponse OnRequest(qv::capture::PacketTime, qv::tcp::TcpReader* r) override {
    return read(r);
  }
  qv::tcp::DecoderResponse OnResponse(qv::capture::PacketTime, qv::tcp::TcpReader* r) override {
    return read(r);
  }

 private:
  static qv::tcp::DecoderResponse read(qv::tcp::TcpReader* r) {
    if (r != nullptr) {
      while (r->ReadByte().err.IsNil()) {
      }
    }
    return qv::tcp::DecoderResponse::DecoderDone;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto settings = std::make_shared<qv::tls::TlsSettings>();
  settings->counters = std::make_shared<qv::tls::TlsCounters>();
  qv::tls::TlsHandler handler(std::make_unique<Reading>(), settings);
  std::uint32_t next[2] = {1000, 50000};
  std::vector<std::uint8_t> last[2];
  std::size_t pos = 0;
  auto byte = [&] { return pos < size ? data[pos++] : std::uint8_t{0}; };
  int step_count = 0;
  while (pos < size && step_count++ < 4096) {
    const std::uint8_t step = byte();
    const int kind = step % 3;
    if (kind == 2) {
      handler.OnClear();
      continue;
    }
    std::size_t len = byte();
    len |= static_cast<std::size_t>(byte()) << 8;
    len = std::min(len, size - pos);
    std::vector<std::uint8_t> payload;
    std::uint32_t seq = next[kind];
    if (step & 0x80) seq += 1000;
    if ((step & 0x40) && last[kind].size() >= 8) {
      payload.assign(last[kind].end() - 8, last[kind].end());
      seq -= 8;
    }
    payload.insert(payload.end(), data + pos, data + pos + len);
    pos += len;
    if (payload.empty()) continue;
    // Exactly the payload's size: a read past it is a report.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[payload.size()]);
    std::copy(payload.begin(), payload.end(), exact.get());
    qv::capture::TcpPacket p;
    p.IsRequest = kind == 0;
    p.Seq = seq;
    p.AckSeq = next[1 - kind];
    p.SrcAddr0 = kind == 0 ? 0x0900000a : 0x0500000a;
    p.DstAddr0 = kind == 0 ? 0x0500000a : 0x0900000a;
    p.Source = kind == 0 ? 40000 : 9200;
    p.Dest = kind == 0 ? 9200 : 40000;
    p.Payload = std::span<const std::uint8_t>(exact.get(), payload.size());
    qv::tcp::TcpReader reader(std::span<const qv::capture::TcpPacket>(&p, 1));
    if (kind == 0) {
      handler.OnRequest(p.Timestamp, &reader);
    } else {
      handler.OnResponse(p.Timestamp, &reader);
    }
    next[kind] = seq + static_cast<std::uint32_t>(payload.size());
    last[kind] = std::move(payload);
  }
  const qv::tls::TlsCountsSnapshot s = settings->counters->Snapshot();
  check(s.handshakesTls12 + s.handshakesTls13 + s.handshakesOther <= s.connections * 64);
  check(s.appRecordsRequest * qv::tls::kRecordHeader <= s.appBytesRequest);
  check(s.appRecordsResponse * qv::tls::kRecordHeader <= s.appBytesResponse);
  return 0;
}
