#pragma once
// TlsHandler: the connection handler in front of the protocol handler of a watched connection. A
// connection whose client begins with a TLS record is read as TLS: the records of each direction are
// framed from the segments, the handshake's clear parts (versions, cipher suite, server name, ALPN,
// resumption, alerts) are read and counted, and the application data records and bytes of each
// direction are counted, so that request rate and volume stay visible. Any other connection goes to the
// inner handler unchanged.
//
// Bounds: a record is at most 2^14 + 2048 bytes of fragment, a hello at most kMaxHelloBytes. A
// ClientHello that breaks either, or does not parse, is counted and the connection is given up
// (DecoderGiveUp): the sniffer drops its later segments. After a capture gap the direction's record
// boundaries are found again at the next segment that begins with a plausible record header.
//
// Decryption (with a key log): once the ServerHello names a suite the decryptor speaks, the connection's
// secrets are looked up by its client random. Records that arrive before the secrets do wait (at most
// kMaxPendingBytes per connection); then each direction is decrypted (TLS 1.2 from ChangeCipherSpec on,
// TLS 1.3 with the handshake keys up to Finished, then the traffic keys, renewed at each KeyUpdate) and
// the application data goes to the inner handler as the payload of segments of its own, numbered in
// plaintext bytes, exactly as a plain connection's would. A record that fails authentication, a secret
// that never arrives, a suite not spoken, a gap in the capture or a handshake not seen is counted by
// reason, and the connection goes back to being counted only.
//
// Called by one thread at a time (see TcpConnectionHandler); the shared parts are thread-safe.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/tcp_packet.h"
#include "tcp/handler.h"
#include "tls/hello.h"
#include "tls/key_log.h"
#include "tls/record_cipher.h"
#include "tls/tls_counters.h"
#include "tls/tls_notice.h"

namespace qv::tls {

inline constexpr std::size_t kMaxRecordFragment = (1u << 14) + 2048;
inline constexpr std::size_t kRecordHeader = 5;
inline constexpr std::size_t kMaxHelloBytes = 16 * 1024;
// Encrypted records that wait for their connection's secrets, per connection.
inline constexpr std::size_t kMaxPendingBytes = 256 * 1024;

// Record content types.
inline constexpr std::uint8_t kChangeCipherSpec = 20;
inline constexpr std::uint8_t kAlert = 21;
inline constexpr std::uint8_t kHandshake = 22;
inline constexpr std::uint8_t kApplicationData = 23;

// What every TLS handler of a factory shares.
struct TlsSettings {
  std::shared_ptr<TlsCounters> counters = ProgramTlsCounters();
  // Tells the user that a binding speaks TLS; absent: nothing is logged.
  std::shared_ptr<TlsNotice> notice;
  // The clients' session secrets; absent: nothing is decrypted.
  std::shared_ptr<KeyLog> keyLog;
};

// Handshake messages of one direction, gathered across records: hellos are kept whole (up to
// kMaxHelloBytes), other messages only have their type reported.
class HandshakeReader {
 public:
  enum class Status : std::uint8_t { kOk, kHuge };
  // Reads `data`; `onMessage(type, body)` is called for each complete message (the body is empty for
  // messages not kept). Returns kHuge when a hello is beyond the bound (the reader then stops).
  template <typename F>
  Status Read(std::span<const std::uint8_t> data, F&& onMessage);
  void Reset();

 private:
  std::array<std::uint8_t, 4> header_{};
  std::size_t headerLen_ = 0;
  std::uint32_t bodyLeft_ = 0;
  bool keep_ = false;
  std::vector<std::uint8_t> body_;
};

class TlsHandler final : public tcp::TcpConnectionHandler {
 public:
  TlsHandler(std::unique_ptr<tcp::TcpConnectionHandler> inner, std::shared_ptr<const TlsSettings> settings);
  ~TlsHandler() override;

  void OnClear() override;
  void OnReset() override { inner_->OnReset(); }
  tcp::DecoderResponse OnRequest(capture::PacketTime ts, tcp::TcpReader* reader) override;
  tcp::DecoderResponse OnResponse(capture::PacketTime ts, tcp::TcpReader* reader) override;

  enum class Mode : std::uint8_t { kUndecided, kPlain, kTls, kDropped };
  Mode mode() const { return mode_; }

  // Application data seen on this connection, per direction.
  struct Traffic {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
  };
  Traffic RequestTraffic() const { return req_.traffic; }
  Traffic ResponseTraffic() const { return rsp_.traffic; }
  std::uint16_t Version() const { return version_; }
  std::uint16_t CipherSuite() const { return cipherSuite_; }
  const std::string& ServerName() const { return serverName_; }
  bool Resumed() const { return resumed_; }
  // Application data of this connection was decrypted.
  bool Decrypted() const { return decrypted_; }

 private:
  struct Direction {
    bool request = false;
    bool seqKnown = false;
    bool framed = true;  // record boundaries are known (lost after a gap until a header is found)
    std::uint32_t nextSeq = 0;
    std::vector<std::uint8_t> partial;  // an incomplete record, header included
    HandshakeReader handshake;
    bool ccsSeen = false;        // TLS 1.2: the records after ChangeCipherSpec are encrypted
    std::uint32_t opaque23 = 0;  // encrypted records of type 23 seen so far
    Traffic traffic;
    // Decryption.
    RecordCipher cipher;
    bool trafficKeys = false;             // TLS 1.3: past Finished
    std::array<std::uint8_t, 48> next{};  // TLS 1.3: the traffic secret that follows Finished (wiped)
    HandshakeReader secureHandshake;      // handshake messages that came encrypted
    capture::TcpPacket header;            // the addresses and ports of this direction's segments
    std::uint32_t plainSeq = 1;           // the next plaintext byte's number
  };

  // Where the connection's decryption stands.
  enum class Keys : std::uint8_t { kNone, kWaiting, kReady, kFailed };

  // An encrypted record that waits for the secrets; its bytes are in pendingBytes_.
  struct PendingRecord {
    bool request;
    std::uint8_t type;
    capture::PacketTime ts;
    std::size_t offset;
    std::size_t len;
  };

  tcp::DecoderResponse onSegments(Direction& d, capture::PacketTime ts, tcp::TcpReader& reader);
  void decide(const capture::TcpPacket& p);
  void pushSegment(Direction& d, const capture::TcpPacket& p);
  void pushBytes(Direction& d, std::span<const std::uint8_t> bytes, capture::PacketTime ts);
  void onRecord(Direction& d, std::uint8_t type, std::span<const std::uint8_t> fragment,
                capture::PacketTime ts);
  void onHandshakeMessage(Direction& d, std::uint8_t type, std::span<const std::uint8_t> body,
                          capture::PacketTime ts);
  void onApplicationData(Direction& d, std::size_t recordBytes, capture::PacketTime ts);
  void countApplication(Direction& d, std::size_t recordBytes, capture::PacketTime ts);
  void drop(bool huge);
  void resetConnection();

  void startDecryption();
  void tryKeys();
  void hold(Direction& d, std::uint8_t type, std::span<const std::uint8_t> fragment, capture::PacketTime ts);
  void decryptRecord(Direction& d, std::uint8_t type, std::span<const std::uint8_t> fragment,
                     capture::PacketTime ts);
  void feed(Direction& d, std::span<const std::uint8_t> plaintext, capture::PacketTime ts);
  void fail(DecryptFailure why);
  bool plaintextIdle() const;

  const std::unique_ptr<tcp::TcpConnectionHandler> inner_;
  const std::shared_ptr<const TlsSettings> settings_;
  TlsCounters& counters_;
  Mode mode_ = Mode::kUndecided;
  Direction req_;
  Direction rsp_;
  bool helloSeen_ = false;
  bool serverHelloSeen_ = false;
  bool handshakeTimed_ = false;
  capture::PacketTime helloTs_{};
  std::uint16_t version_ = 0;
  std::uint16_t cipherSuite_ = 0;
  std::string serverName_;
  bool resumed_ = false;
  SessionId clientSessionId_;
  std::string binding_;
  Random clientRandom_{};
  Random serverRandom_{};
  Keys keys_ = Keys::kNone;
  std::optional<SuiteInfo> suite_;
  bool decrypted_ = false;
  std::vector<PendingRecord> pending_;
  std::vector<std::uint8_t> pendingBytes_;
  std::vector<std::uint8_t> plain_;  // the record being decrypted
};

// Puts a TlsHandler in front of every handler `inner` makes.
tcp::TcpConnectionHandlerFactory NewTlsHandlerFactory(tcp::TcpConnectionHandlerFactory inner,
                                                      std::shared_ptr<const TlsSettings> settings);

// ---- Inline parts.

template <typename F>
HandshakeReader::Status HandshakeReader::Read(std::span<const std::uint8_t> data, F&& onMessage) {
  while (!data.empty()) {
    if (headerLen_ < header_.size()) {
      const std::size_t n = std::min(header_.size() - headerLen_, data.size());
      std::copy_n(data.begin(), n, header_.begin() + static_cast<std::ptrdiff_t>(headerLen_));
      headerLen_ += n;
      data = data.subspan(n);
      if (headerLen_ < header_.size()) return Status::kOk;
      bodyLeft_ = static_cast<std::uint32_t>(header_[1]) << 16 | static_cast<std::uint32_t>(header_[2]) << 8 |
                  header_[3];
      keep_ = header_[0] == kClientHello || header_[0] == kServerHello;
      if (keep_ && bodyLeft_ > kMaxHelloBytes) return Status::kHuge;
      body_.clear();
    }
    const std::size_t n = std::min<std::size_t>(bodyLeft_, data.size());
    if (keep_) body_.insert(body_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    bodyLeft_ -= static_cast<std::uint32_t>(n);
    data = data.subspan(n);
    if (bodyLeft_ == 0) {
      headerLen_ = 0;
      onMessage(header_[0], std::span<const std::uint8_t>(body_));
      body_.clear();
    }
  }
  return Status::kOk;
}

}  // namespace qv::tls
