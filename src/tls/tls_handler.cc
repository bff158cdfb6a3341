#include "tls/tls_handler.h"

#include <openssl/crypto.h>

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

// A segment of `p`'s direction without its payload or numbers: what a plaintext segment carries over.
capture::TcpPacket headerOf(const capture::TcpPacket& p) {
  capture::TcpPacket h;
  h.DstAddr0 = p.DstAddr0;
  h.DstAddr1 = p.DstAddr1;
  h.DstAddr2 = p.DstAddr2;
  h.DstAddr3 = p.DstAddr3;
  h.SrcAddr0 = p.SrcAddr0;
  h.SrcAddr1 = p.SrcAddr1;
  h.SrcAddr2 = p.SrcAddr2;
  h.SrcAddr3 = p.SrcAddr3;
  h.Source = p.Source;
  h.Dest = p.Dest;
  h.Flags = capture::kTcpAck | capture::kTcpPsh;
  h.HeaderLen = p.HeaderLen;
  h.IsRequest = p.IsRequest;
  h.IsIPv4 = p.IsIPv4;
  return h;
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

bool TlsHandler::plaintextIdle() const {
  // The sniffer's signals (lost payload, the end of an answer) speak of TCP bytes: they hold for the
  // plaintext only when no record is half read.
  return mode_ == Mode::kTls && keys_ == Keys::kReady && req_.partial.empty() && rsp_.partial.empty();
}

tcp::DecoderResponse TlsHandler::OnRequest(capture::PacketTime ts, tcp::TcpReader* reader) {
  if (reader == nullptr) {
    if (plaintextIdle()) return inner_->OnRequest(ts, nullptr);
    if (mode_ == Mode::kTls || mode_ == Mode::kDropped) return tcp::DecoderResponse::DecoderDone;
    return inner_->OnRequest(ts, nullptr);
  }
  return onSegments(req_, ts, *reader);
}

tcp::DecoderResponse TlsHandler::OnResponse(capture::PacketTime ts, tcp::TcpReader* reader) {
  if (reader == nullptr) {
    if (plaintextIdle()) return inner_->OnResponse(ts, nullptr);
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
    if (settings_->keyLog) {
      counters_.AddFailure(DecryptFailure::kHandshakeNotSeen);
      keys_ = Keys::kFailed;
    }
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
    d.header = headerOf(p);
  }
  const auto diff = static_cast<std::int32_t>(seq - d.nextSeq);
  if (diff < 0) {
    // Retransmitted bytes are read once.
    const auto seen = static_cast<std::uint32_t>(-static_cast<std::int64_t>(diff));
    if (seen >= payload.size()) return;
    payload = payload.subspan(seen);
    seq = d.nextSeq;
  } else if (diff > 0) {
    // Bytes the capture missed: the record in progress is lost, and where the next begins is unknown;
    // so are the numbers of the records that follow, which decryption needs.
    if (keys_ == Keys::kWaiting || keys_ == Keys::kReady) fail(DecryptFailure::kStreamGap);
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
  // TLS 1.3 keeps ChangeCipherSpec in the clear.
  if (encrypted && type != kChangeCipherSpec) {
    if (keys_ == Keys::kWaiting) {
      hold(d, type, fragment, ts);
      return;
    }
    if (keys_ == Keys::kReady) {
      decryptRecord(d, type, fragment, ts);
      return;
    }
  }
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
    clientRandom_ = hello.random;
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
    serverRandom_ = hello.random;
    if (settings_->keyLog && keys_ == Keys::kNone) startDecryption();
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
  if (application) countApplication(d, recordBytes, ts);
}

void TlsHandler::countApplication(Direction& d, std::size_t recordBytes, capture::PacketTime ts) {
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
  if (keys_ == Keys::kWaiting) fail(DecryptFailure::kNoSecret);
  if (settings_->keyLog && helloSeen_) settings_->keyLog->Forget(clientRandom_);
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
  OPENSSL_cleanse(req_.next.data(), req_.next.size());
  OPENSSL_cleanse(rsp_.next.data(), rsp_.next.size());
  req_ = Direction{};
  req_.request = true;
  rsp_ = Direction{};
  helloSeen_ = serverHelloSeen_ = handshakeTimed_ = resumed_ = false;
  helloTs_ = {};
  version_ = cipherSuite_ = 0;
  serverName_.clear();
  clientSessionId_ = {};
  clientRandom_ = serverRandom_ = {};
  keys_ = Keys::kNone;
  suite_.reset();
  decrypted_ = false;
  pending_.clear();
  pendingBytes_.clear();
}

// ---- Decryption.

void TlsHandler::startDecryption() {
  if (!helloSeen_) {
    counters_.AddFailure(DecryptFailure::kHandshakeNotSeen);
    keys_ = Keys::kFailed;
    return;
  }
  suite_ = LookupSuite(cipherSuite_);
  if (!suite_ || suite_->tls13 != (version_ == kTls13)) {
    counters_.AddFailure(DecryptFailure::kUnsupportedCipher);
    keys_ = Keys::kFailed;
    return;
  }
  keys_ = Keys::kWaiting;
  tryKeys();
}

void TlsHandler::tryKeys() {
  const bool tls13 = suite_->tls13;
  const std::uint8_t need = tls13 ? (1u << Secrets::kClientHandshake | 1u << Secrets::kServerHandshake |
                                     1u << Secrets::kClientTraffic0 | 1u << Secrets::kServerTraffic0)
                                  : 1u << Secrets::kMaster;
  SecretsCopy s;
  if (!settings_->keyLog->Find(clientRandom_, need, *s) || (s->present & need) != need) return;
  bool ok = true;
  if (tls13) {
    const std::size_t n = suite_->hashLen();
    ok = s->Get(Secrets::kClientTraffic0).size() == n && s->Get(Secrets::kServerTraffic0).size() == n &&
         req_.cipher.InitTls13(*suite_, s->Get(Secrets::kClientHandshake)) &&
         rsp_.cipher.InitTls13(*suite_, s->Get(Secrets::kServerHandshake));
    if (ok) {
      std::copy_n(s->Get(Secrets::kClientTraffic0).begin(), n, req_.next.begin());
      std::copy_n(s->Get(Secrets::kServerTraffic0).begin(), n, rsp_.next.begin());
    }
  } else {
    // The key block: client key, server key, client IV, server IV (AEAD suites have no MAC keys).
    const std::size_t k = suite_->keyLen();
    const std::size_t iv = suite_->aead == Aead::kChaCha20Poly1305 ? 12 : 4;
    std::uint8_t seed[64];
    std::copy(serverRandom_.begin(), serverRandom_.end(), seed);
    std::copy(clientRandom_.begin(), clientRandom_.end(), seed + 32);
    std::uint8_t block[2 * 32 + 2 * 12];
    const std::span<std::uint8_t> b(block, 2 * k + 2 * iv);
    ok = Tls12Prf(suite_->sha384, s->Get(Secrets::kMaster), "key expansion", seed, b) &&
         req_.cipher.InitTls12(*suite_, b.subspan(0, k), b.subspan(2 * k, iv)) &&
         rsp_.cipher.InitTls12(*suite_, b.subspan(k, k), b.subspan(2 * k + iv, iv));
    OPENSSL_cleanse(block, sizeof block);
  }
  if (!ok) {
    fail(DecryptFailure::kAuthFailed);
    return;
  }
  keys_ = Keys::kReady;
  std::vector<PendingRecord> waiting = std::move(pending_);
  std::vector<std::uint8_t> bytes = std::move(pendingBytes_);
  pending_.clear();
  pendingBytes_.clear();
  for (const PendingRecord& r : waiting) {
    Direction& d = r.request ? req_ : rsp_;
    const std::span<const std::uint8_t> fragment(bytes.data() + r.offset, r.len);
    if (keys_ == Keys::kReady) {
      decryptRecord(d, r.type, fragment, r.ts);
    } else {
      onRecord(d, r.type, fragment, r.ts);
    }
  }
}

void TlsHandler::hold(Direction& d, std::uint8_t type, std::span<const std::uint8_t> fragment,
                      capture::PacketTime ts) {
  if (pendingBytes_.size() + fragment.size() > kMaxPendingBytes) {
    fail(DecryptFailure::kPendingOverflow);
    onRecord(d, type, fragment, ts);
    return;
  }
  pending_.push_back(PendingRecord{d.request, type, ts, pendingBytes_.size(), fragment.size()});
  pendingBytes_.insert(pendingBytes_.end(), fragment.begin(), fragment.end());
  tryKeys();
}

void TlsHandler::fail(DecryptFailure why) {
  counters_.AddFailure(why);
  keys_ = Keys::kFailed;
  for (Direction* d : {&req_, &rsp_}) {
    d->cipher.Reset();
    OPENSSL_cleanse(d->next.data(), d->next.size());
  }
  // What waited is counted as a connection without keys would count it.
  std::vector<PendingRecord> waiting = std::move(pending_);
  std::vector<std::uint8_t> bytes = std::move(pendingBytes_);
  pending_.clear();
  pendingBytes_.clear();
  for (const PendingRecord& r : waiting) {
    onRecord(r.request ? req_ : rsp_, r.type, std::span<const std::uint8_t>(bytes.data() + r.offset, r.len),
             r.ts);
  }
}

void TlsHandler::decryptRecord(Direction& d, std::uint8_t type, std::span<const std::uint8_t> fragment,
                               capture::PacketTime ts) {
  if (!d.cipher.Decrypt(type, kTls12, fragment, plain_)) {
    fail(DecryptFailure::kAuthFailed);
    onRecord(d, type, fragment, ts);
    return;
  }
  counters_.Add(counters_.recordsDecrypted);
  std::uint8_t inner = type;
  if (suite_->tls13) {
    // The inner plaintext: content, its type, then zero padding.
    while (!plain_.empty() && plain_.back() == 0) plain_.pop_back();
    if (plain_.empty()) return;
    inner = plain_.back();
    plain_.pop_back();
  }
  switch (inner) {
    case kApplicationData:
      countApplication(d, kRecordHeader + fragment.size(), ts);
      feed(d, plain_, ts);
      return;
    case kAlert:
      counters_.Add(counters_.alerts);
      return;
    case kHandshake:
      d.secureHandshake.Read(plain_, [&](std::uint8_t t, std::span<const std::uint8_t>) {
        if (!suite_->tls13 || keys_ != Keys::kReady) return;
        if (t == kFinished && !d.trafficKeys) {
          d.trafficKeys = true;
          const bool ok = d.cipher.InitTls13(*suite_, std::span(d.next.data(), suite_->hashLen()));
          OPENSSL_cleanse(d.next.data(), d.next.size());
          if (!ok) fail(DecryptFailure::kAuthFailed);
        } else if (t == kKeyUpdate && d.trafficKeys && !d.cipher.Update()) {
          fail(DecryptFailure::kAuthFailed);
        }
      });
      return;
    default:
      return;
  }
}

void TlsHandler::feed(Direction& d, std::span<const std::uint8_t> plaintext, capture::PacketTime ts) {
  if (plaintext.empty()) return;
  if (!decrypted_) {
    decrypted_ = true;
    counters_.Add(counters_.connectionsDecrypted);
  }
  const Direction& other = d.request ? rsp_ : req_;
  capture::TcpPacket p = d.header;
  p.Payload = plaintext;
  p.Seq = d.plainSeq;
  // The peer's plaintext so far is acknowledged: the decoder pairs answers with the requests before them.
  p.AckSeq = other.plainSeq;
  p.Timestamp = ts;
  d.plainSeq += static_cast<std::uint32_t>(plaintext.size());
  tcp::TcpReader reader(std::span<const capture::TcpPacket>(&p, 1));
  if (d.request) {
    if (inner_->OnRequest(ts, &reader) == tcp::DecoderResponse::DecoderGiveUp) mode_ = Mode::kDropped;
  } else {
    inner_->OnResponse(ts, &reader);
  }
}

tcp::TcpConnectionHandlerFactory NewTlsHandlerFactory(tcp::TcpConnectionHandlerFactory inner,
                                                      std::shared_ptr<const TlsSettings> settings) {
  return [inner = std::move(inner),
          settings = std::move(settings)]() -> std::unique_ptr<tcp::TcpConnectionHandler> {
    return std::make_unique<TlsHandler>(inner(), settings);
  };
}

}  // namespace qv::tls
