// libFuzzer target for the HTTP decoder (es-decode): one decoding handler is driven with an arbitrary
// sequence of the sniffer's calls. Each step is a byte, a time step, then its arguments
// (make_es_corpus.cc writes seeds):
//
//   step % 6 == 0 / 1   a request / response segment: a placement byte and its arguments, a 16-bit
//                       length, the payload
//   step % 6 == 2 / 3   OnRequest / OnResponse without a reader (lost payload, end of an answer)
//   step % 6 == 4 / 5   OnReset / OnClear
//
// The placement byte puts the segment in order, back over bytes already seen (a retransmission), ahead
// of a gap, or anywhere; and makes its acknowledgement cover the peer's bytes or fall short of them. Payloads
// sit in buffers of exactly their size, so any read past them is an AddressSanitizer report. After every step
// the connection's memory must stay within its bounds, and every event must be well formed.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "es/es_decoder.h"
#include "es/es_endpoint.h"
#include "es/es_error.h"
#include "es/query_shape.h"
#include "host/ident.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Small bounds, so that the fuzzer reaches them.
constexpr std::size_t kBodyHead = 2048;
constexpr std::size_t kText = 1024;
// Everything a connection may hold at once, allocation slack included: the stash, a carried head, an
// error answer's body head, the events of its waiting requests (their digests with shapes) and the
// slots of requests whose events were dropped.
constexpr std::size_t kMaxRetained =
    2 * qv::http::kMaxStashBytes + 4096 + 2 * qv::http::kMaxHeadBytes + 2 * kBodyHead +
    qv::es::kMaxPendingRequests *
        (sizeof(qv::es::EsQueryEvent) + 2 * (kText + qv::es::kMaxShapeDigestBytes + 1024 + 256 + 256 + 64)) +
    qv::es::kMaxPendingSlots * 64 + 4096;
// Room for one stash and a few body heads, so that the fuzzer meets a spent budget too.
constexpr std::size_t kBudget = qv::http::kMaxStashBytes + 3 * (kBodyHead + qv::es::kJsonPadding);

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint32_t u16() { return byte() | static_cast<std::uint32_t>(byte()) << 8; }
  std::uint32_t u32() { return u16() | u16() << 16; }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, size_ - std::min(size_, pos_));
    std::vector<std::uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void checkEvent(const qv::query::QueryEvent& e) {
  check(e.Action() == "query");
  // A method and path digest, followed by a query shape when the request has one.
  check(!e.Digest().empty() &&
        e.Digest().size() <= std::max(qv::es::kMaxDigestBytes, qv::es::kMaxShapeDigestBytes));
  check(e.QueryID() == qv::host::IDFromString(e.Digest()));
  check(e.Text().size() <= kText && !e.TextIsEmpty());
  check(e.Duration().count() >= 0);
  check(e.Database().size() <= qv::es::kMaxDatabaseBytes);
  check(e.Tags().size() <= 1);
  check(e.Error().size() <= qv::es::kMaxErrorTypeBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto events = qv::MakeChan<std::shared_ptr<qv::query::QueryEvent>>(4);
  auto counters = std::make_shared<qv::es::DecodeCounters>();
  auto budget = std::make_shared<qv::http::BufferBudget>(kBudget);
  // Events go to the queue one by one, as they complete (no batching task).
  auto handler = qv::es::NewEsDecodingHandlerFactory({.events = events,
                                                      .counters = counters,
                                                      .budget = budget,
                                                      .bodyHeadBytes = kBodyHead,
                                                      .textBytes = kText,
                                                      .eventWindow = std::chrono::nanoseconds(0)})();
  auto& decoder = static_cast<qv::es::EsDecoder&>(*handler);

  Input in(data, size);
  std::uint32_t next[2] = {1000, 500000};  // the next byte of each direction, as the sender has it
  bool gaveUp = false;
  auto ts = qv::capture::PacketTime(std::chrono::seconds(1700000000));
  while (!in.empty()) {
    const std::uint8_t step = in.byte() % 6;
    ts += std::chrono::microseconds(in.byte());
    if (gaveUp && step != 5) continue;  // after a give-up the sniffer only closes the connection
    switch (step) {
      case 0:
      case 1: {
        const bool request = step == 0;
        const std::uint8_t place = in.byte();
        std::uint32_t& mine = next[request ? 0 : 1];
        std::uint32_t seq = mine;
        switch (place & 3) {
          case 1:
            seq -= in.byte();
            break;
          case 2:
            seq += in.byte();
            break;
          case 3:
            seq = in.u32();
            break;
          default:
            break;
        }
        const std::uint32_t ack = next[request ? 1 : 0] - ((place & 4) ? in.byte() : 0);
        const std::uint32_t len = in.u16() % 4097;
        // The payload in a buffer of its exact size.
        std::vector<std::uint8_t> payload = in.bytes(len);
        if (payload.empty()) break;
        auto buffer = std::make_unique<std::uint8_t[]>(payload.size());
        std::copy(payload.begin(), payload.end(), buffer.get());
        qv::capture::TcpPacket p;
        p.IsRequest = request;
        p.Seq = seq;
        p.AckSeq = ack;
        p.SrcAddr0 = request ? 0x0900000a : 0x0500000a;
        p.DstAddr0 = request ? 0x0500000a : 0x0900000a;
        p.Source = request ? 40000 : 9200;
        p.Dest = request ? 9200 : 40000;
        p.Timestamp = ts;
        p.Payload = {buffer.get(), payload.size()};
        const std::uint32_t end = seq + static_cast<std::uint32_t>(payload.size());
        if (static_cast<std::int32_t>(end - mine) > 0) mine = end;
        qv::tcp::TcpReader reader(std::span(&p, 1));
        const auto answer = request ? handler->OnRequest(ts, &reader) : handler->OnResponse(ts, &reader);
        check(answer == qv::tcp::DecoderResponse::DecoderDone ||
              (request && answer == qv::tcp::DecoderResponse::DecoderGiveUp));
        gaveUp = answer == qv::tcp::DecoderResponse::DecoderGiveUp;
        break;
      }
      case 2:
        check(handler->OnRequest({}, nullptr) == qv::tcp::DecoderResponse::DecoderDone);
        break;
      case 3:
        check(handler->OnResponse({}, nullptr) == qv::tcp::DecoderResponse::DecoderDone);
        break;
      case 4:
        handler->OnReset();
        break;
      default:
        handler->OnClear();
        gaveUp = false;
        break;
    }
    check(decoder.PendingRequests() <= qv::es::kMaxPendingSlots);
    check(decoder.RetainedBytes() <= kMaxRetained);
    while (auto e = events->TryRecv()) checkEvent(**e);
  }
  handler->OnClear();
  check(decoder.PendingRequests() == 0);
  check(budget->Used() == 0);
  // A closed connection gives back everything but its pending list's slots and its origin.
  check(decoder.RetainedBytes() <= qv::es::kMaxPendingRequests * 64 + 64);
  const auto counts = counters->Snapshot();
  check(counts.eventsDropped <= counts.exchangesDecoded);
  return 0;
}
