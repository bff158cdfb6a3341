#include "tls/tls_handler.h"

#include <algorithm>

#include "log/log.h"

namespace qv::tls {
namespace {

// The fragment length of a plausible record header, or -1.
long recordLength(const std::uint8_t* h) {
  if (h[0] < kChangeCipherSpec || h[0] > 24 || h[1] != 3 || h[2] > 4) return -1;
  const std::size_t len = static_cast<std::size_t>(h[3]) << 8 | h[4];
  return len > kMaxRecordFragment ? -1 : static_cast<long>(len);
}

bool looksLikeRecord(std::span<const std::uint8_t> b) {
  return b.size() >= kRecordHeader ? recordLength(b.data()) >= 0 : false;
}

// The start of a record, as far as its first three bytes tell (type and protocol version).
bool looksLikeRecordStart(std::span<const std::uint8_t> b) {
  return b.size() >= 3 && b[0] >= kChangeCipherSpec && b[0] <= kApplicationData && b[1] == 3 && b[2] <= 4;
}

}  // namespace

void HandshakeReader::Reset() {
  headerLen_ = 0;
  bodyLeft_ = 0;
  keep_ = false;
  body_.clear();
  body_.shrink_to_fit();
}

TlsHandler::TlsHandler(std::unique_ptr<tcp::TcpConnectionHandler> inner,
                       std::shared_ptr<const TlsSettings> settings)
    : inner_(std::move(inner)), settings_(std::move(settings)), counters_(*settings_->counters) {
  req_.request = true;
}

TlsHandler::~TlsHandler() = default;

tcp::DecoderResponse TlsHandler::OnRequest(capture::PacketTime ts, tcp::TcpReader* reader) {
  if (reader == nullptr) {
    if (mode_ == Mode::kTls || mode_ == Mode::kDropped) return tcp::DecoderResponse::DecoderDone;
    return inner_->OnRequest(ts, nullptr);
  }
  return onSegments(req_, ts, *reader);
}

tcp::DecoderResponse TlsHandler::OnResponse(capture::PacketTime ts, tcp::TcpReader* reader) {
  if (reader == nullptr) {
    if (mode_ == Mode::kTls || mode_ == Mode::kDropped) return tcp::DecoderResponse::DecoderDone;
    return inner_->OnResponse(ts, nullptr);
  }
  onSegments(rsp_, ts, *reader);
  // A give-up after a response would keep segments buffered: the next request gives up instead.
  return mode_ == Mode::kPlain || mode_ == Mode::kUndecided ? inner_->OnResponse(ts, reader)
                                                            : tcp::DecoderResponse::DecoderDone;
}

tcp::DecoderResponse TlsHandler::onSegments(Direction& d, capture::PacketTime ts, tcp::TcpReader& reader) {
  if (mode_ == Mode::kUndecided) {
    for (const capture::TcpPacket& p : reader.Packets()) {
      if (!p.Payload.empty()) {
        decide(p);
        break;
      }
    }
  }
  switch (mode_) {
    case Mode::kUndecided:
    case Mode::kPlain:
      return d.request ? inner_->OnRequest(ts, &reader) : tcp::DecoderResponse::DecoderDone;
    case Mode::kDropped:
      return tcp::DecoderResponse::DecoderGiveUp;
    case Mode::kTls:
      break;
  }
  for (const capture::TcpPacket& p : reader.Packets()) {
    if (!p.Payload.empty()) pushSegment(d, p);
    if (mode_ == Mode::kDropped) return tcp::DecoderResponse::DecoderGiveUp;
  }
  return tcp::DecoderResponse::DecoderDone;
}

void TlsHandler::decide(const capture::TcpPacket& p) {
  if (!looksLikeRecordStart(p.Payload)) {
    mode_ = Mode::kPlain;
    return;
  }
  mode_ = Mode::kTls;
  counters_.Add(counters_.connections);
  // Anything but a ClientHello first: the handshake went by before the connection was picked up.
  if (!(p.IsRequest && p.Payload[0] == kHandshake && p.Payload.size() > kRecordHeader &&
        p.Payload[kRecordHeader] == kClientHello)) {
    counters_.Add(counters_.midstream);
  }
  binding_ = p.IsRequest ? p.GetDst() : p.GetSrc();
  if (settings_->notice) settings_->notice->Seen(binding_, p.Timestamp);
}

void TlsHandler::pushSegment(Direction& d, const capture::TcpPacket& p) {
  std::span<const std::uint8_t> payload = p.Payload;
  std::uint32_t seq = p.Seq;
  if (!d.seqKnown) {
    d.seqKnown = true;
    d.nextSeq = seq;
  }
  const auto diff = static_cast<std::int32_t>(seq - d.nextSeq);
  if (diff < 0) {
    // Retransmitted bytes are read once.
    const auto seen = static_cast<std::uint32_t>(-static_cast<std::int64_t>(diff));
    if (seen >= payload.size()) return;
    payload = payload.subspan(seen);
    seq = d.nextSeq;
  } else if (diff > 0) {
    // Bytes the capture missed: the record in progress is lost, and where the next begins is unknown.
    d.partial.clear();
    d.handshake.Reset();
    d.framed = false;
  }
  d.nextSeq = seq + static_cast<std::uint32_t>(payload.size());
  if (!d.framed) {
    if (!looksLikeRecord(payload)) return;
    d.framed = true;
  }
  pushBytes(d, payload, p.Timestamp);
}

void TlsHandler::pushBytes(Direction& d, std::span<const std::uint8_t> bytes, capture::PacketTime ts) {
  while (!bytes.empty() && mode_ == Mode::kTls && d.framed) {
    if (d.partial.empty() && bytes.size() >= kRecordHeader) {
      // The common case: the record lies in this segment and is read in place.
      const long len = recordLength(bytes.data());
      if (len >= 0 && bytes.size() >= kRecordHeader + static_cast<std::size_t>(len)) {
        onRecord(d, bytes[0], bytes.subspan(kRecordHeader, static_cast<std::size_t>(len)), ts);
        bytes = bytes.subspan(kRecordHeader + static_cast<std::size_t>(len));
        continue;
      }
    }
    std::size_t want = kRecordHeader;
    if (d.partial.size() >= kRecordHeader) want += static_cast<std::size_t>(recordLength(d.partial.data()));
    const std::size_t n = std::min(want - d.partial.size(), bytes.size());
    d.partial.insert(d.partial.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (d.partial.size() < kRecordHeader) return;
    const long len = recordLength(d.partial.data());
    if (len < 0) {
      if (!helloSeen_ && d.request) {
        drop(false);
        return;
      }
      d.partial.clear();
      d.framed = false;
      return;
    }
    if (d.partial.size() == kRecordHeader + static_cast<std::size_t>(len)) {
      onRecord(d, d.partial[0], std::span<const std::uint8_t>(d.partial).subspan(kRecordHeader), ts);
      d.partial.clear();
    }
  }
  if (!d.framed) return;
  if (!bytes.empty() && mode_ == Mode::kTls) {
    // Only a header that is not a record's stops the loop with bytes left.
    if (!helloSeen_ && d.request) {
      drop(false);
    } else {
      d.framed = false;
    }
  }
}

void TlsHandler::onRecord(Direction& d, std::uint8_t type, std::span<const std::uint8_t> fragment,
                          capture::PacketTime ts) {
  const bool encrypted = d.ccsSeen || (version_ == kTls13 && serverHelloSeen_);
  switch (type) {
    case kHandshake:
      if (encrypted) return;
      if (d.handshake.Read(fragment, [&](std::uint8_t t, std::span<const std::uint8_t> body) {
            onHandshakeMessage(d, t, body, ts);
          }) == HandshakeReader::Status::kHuge) {
        drop(true);
      }
      return;
    case kChangeCipherSpec:
      // In TLS 1.3 it is a placeholder for middleboxes; the records were encrypted since ServerHello.
      if (version_ != kTls13) d.ccsSeen = true;
      return;
    case kAlert:
      counters_.Add(counters_.alerts);
      return;
    case kApplicationData:
      onApplicationData(d, kRecordHeader + fragment.size(), ts);
      return;
    default:
      return;
  }
}

void TlsHandler::onHandshakeMessage(Direction& d, std::uint8_t type, std::span<const std::uint8_t> body,
                                    capture::PacketTime ts) {
  if (mode_ != Mode::kTls) return;
  if (type == kClientHello && d.request) {
    ClientHello hello;
    if (!ParseClientHello(body, hello)) {
      drop(false);
      return;
    }
    counters_.Add(counters_.clientHellos);
    if (!helloSeen_) helloTs_ = ts;
    helloSeen_ = true;
    clientSessionId_ = hello.sessionId;
    serverName_ = hello.serverName;
    if (!hello.serverName.empty()) counters_.AddServerName(hello.serverName);
    if (!hello.alpn.empty()) counters_.AddAlpn(hello.alpn);
  } else if (type == kServerHello && !d.request) {
    ServerHello hello;
    if (!ParseServerHello(body, hello)) {
      counters_.Add(counters_.helloMalformed);
      return;
    }
    if (hello.helloRetry) return;
    serverHelloSeen_ = true;
    version_ = hello.version;
    cipherSuite_ = hello.cipherSuite;
    counters_.Add(version_ == kTls13   ? counters_.handshakesTls13
                  : version_ == kTls12 ? counters_.handshakesTls12
                                       : counters_.handshakesOther);
    counters_.AddCipherSuite(CipherSuiteName(cipherSuite_));
    resumed_ = version_ == kTls13 ? hello.pskAccepted
                                  : hello.sessionId.len > 0 && hello.sessionId == clientSessionId_;
    if (resumed_) counters_.Add(counters_.resumed);
  }
}

void TlsHandler::onApplicationData(Direction& d, std::size_t recordBytes, capture::PacketTime ts) {
  bool application = true;
  if (version_ == kTls13) {
    // Without keys the encrypted handshake is told apart by position: the server's records before the
    // client's Finished, and that Finished (the client's first encrypted record).
    ++d.opaque23;
    application = d.request ? d.opaque23 > 1 : req_.opaque23 > 0;
  }
  if (!application) return;
  ++d.traffic.records;
  d.traffic.bytes += recordBytes;
  if (d.request) {
    counters_.Add(counters_.appRecordsRequest);
    counters_.Add(counters_.appBytesRequest, recordBytes);
  } else {
    counters_.Add(counters_.appRecordsResponse);
    counters_.Add(counters_.appBytesResponse, recordBytes);
  }
  if (helloSeen_ && !handshakeTimed_) {
    handshakeTimed_ = true;
    counters_.Add(counters_.handshakesTimed);
    counters_.Add(counters_.handshakeNanos,
                  static_cast<std::uint64_t>(std::max<std::int64_t>(0, (ts - helloTs_).count())));
  }
}

void TlsHandler::drop(bool huge) {
  counters_.Add(huge ? counters_.helloHuge : counters_.helloMalformed);
  mode_ = Mode::kDropped;
  for (Direction* d : {&req_, &rsp_}) {
    d->partial = {};
    d->handshake.Reset();
  }
}

void TlsHandler::OnClear() {
  if (mode_ == Mode::kTls) {
    log::Debugf("{%s} TLS %s %s: %d/%d application records, %d/%d bytes (request/response)", binding_,
                VersionName(version_), CipherSuiteName(cipherSuite_), req_.traffic.records,
                rsp_.traffic.records, req_.traffic.bytes, rsp_.traffic.bytes);
  }
  resetConnection();
  inner_->OnClear();
}

void TlsHandler::resetConnection() {
  mode_ = Mode::kUndecided;
  req_ = Direction{};
  req_.request = true;
  rsp_ = Direction{};
  helloSeen_ = serverHelloSeen_ = handshakeTimed_ = resumed_ = false;
  helloTs_ = {};
  version_ = cipherSuite_ = 0;
  serverName_.clear();
  clientSessionId_ = {};
}

tcp::TcpConnectionHandlerFactory NewTlsHandlerFactory(tcp::TcpConnectionHandlerFactory inner,
                                                      std::shared_ptr<const TlsSettings> settings) {
  return [inner = std::move(inner),
          settings = std::move(settings)]() -> std::unique_ptr<tcp::TcpConnectionHandler> {
    return std::make_unique<TlsHandler>(inner(), settings);
  };
}

}  // namespace qv::tls
