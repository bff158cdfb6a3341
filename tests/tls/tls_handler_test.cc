// TLS reading without keys, over captures of real clients (testdata/make-tls-captures) and hand-made
// hellos: what a watched connection shows in the clear, and what gets a connection dropped.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/tls_test_support.h"

namespace qv::tls {
namespace {

using testing::DecodeCapture;
using testing::LabelValue;
using testing::SourcePath;

TEST(TlsHandlerTest, WithoutKeysTheHandshakesAndTrafficAreCountedAndTheBindingNamedOnce) {
  const std::string capture = SourcePath("testdata/tls_curl.pcap");
  tcp::testing::LogCapture log;
  TlsSettings settings;
  // A notice is given so the "speaks TLS" line is logged; six connections to one server must still
  // produce it only once.
  settings.notice = std::make_shared<TlsNotice>();
  const testing::Decoded d = DecodeCapture(capture, settings);

  // Three TLS 1.3 and three forced TLS 1.2 connections, one per AEAD, each with four exchanges.
  EXPECT_EQ(d.tls.connections, 6u);
  EXPECT_EQ(d.tls.clientHellos, 6u);
  EXPECT_EQ(d.tls.handshakesTls13, 3u);
  EXPECT_EQ(d.tls.handshakesTls12, 3u);
  EXPECT_EQ(d.tls.handshakesOther, 0u);
  EXPECT_EQ(d.tls.resumed, 0u);
  EXPECT_EQ(d.tls.midstream, 0u);
  EXPECT_EQ(d.tls.helloMalformed + d.tls.helloHuge, 0u);
  for (const char* suite :
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256",
        "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
        "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"}) {
    // One connection per suite, so each name is counted exactly once.
    EXPECT_EQ(LabelValue(d.tls.cipherSuites, suite), 1u) << suite;
  }
  EXPECT_EQ(LabelValue(d.tls.serverNames, "localhost"), 6u);
  EXPECT_EQ(LabelValue(d.tls.alpn, "h2,http/1.1"), 6u);
  EXPECT_EQ(d.tls.handshakesTimed, 6u);
  EXPECT_GT(d.tls.handshakeNanos, 0u);
  // Every request is one record; every answer at least one. Without keys the close_notify of TLS 1.3
  // (an encrypted record like any other) counts as application data too.
  EXPECT_EQ(d.tls.appRecordsRequest, 24u + 3u);
  EXPECT_GE(d.tls.appRecordsResponse, 24u);
  // More than 64 bytes of encrypted request per exchange on average.
  EXPECT_GT(d.tls.appBytesRequest, 24u * 64);
  EXPECT_GT(d.tls.appBytesResponse, d.tls.appBytesRequest);
  // Nothing reaches the HTTP decoder: no events, nothing counted as unparseable.
  EXPECT_TRUE(d.events.empty());
  // The decode counters equal a default-constructed snapshot, i.e. all zero.
  EXPECT_EQ(d.decode, es::DecodeCountsSnapshot{});

  // The line names the server as ServerOf reads it from the capture's first segment.
  const std::string line = testing::ServerOf(capture).String() +
                           " speaks TLS: queries cannot be decoded without session keys (see --tls-keylog)";
  EXPECT_EQ(log.Matching(line).size(), 1u);
}

TEST(TlsHandlerTest, ResumedSessionsOfBothVersionsAreRecognised) {
  // Run without keys and without a notice, the handshakes alone show which connections resumed.
  const testing::Decoded d = DecodeCapture(SourcePath("testdata/tls_resume.pcap"));
  // Python's ssl: a TLS 1.3 session resumed with a pre-shared key, a TLS 1.2 one with its ticket.
  EXPECT_EQ(d.tls.connections, 4u);
  EXPECT_EQ(d.tls.handshakesTls13, 2u);
  EXPECT_EQ(d.tls.handshakesTls12, 2u);
  EXPECT_EQ(d.tls.resumed, 2u);
  EXPECT_EQ(d.tls.appRecordsRequest, 12u);
}

// Wrapping the decoder in TLS handlers must change nothing for plain traffic, in either sync mode,
// and no connection may be counted as TLS.
TEST(TlsHandlerTest, PlainConnectionsReachTheDecoderUnchanged) {
  const std::string capture = SourcePath("testdata/tls_curl_plain.pcap");
  const testing::Decoded alone = DecodeCapture(capture, {}, false);
  for (tcp::CapSyncMode mode : {tcp::CapSyncMode::Sync, tcp::CapSyncMode::Async}) {
    const testing::Decoded wrapped = DecodeCapture(capture, {}, true, mode);
    EXPECT_EQ(wrapped.events, alone.events);
    EXPECT_EQ(wrapped.decode, alone.decode);
    EXPECT_EQ(wrapped.tls.connections, 0u);
  }
  EXPECT_EQ(alone.events.size(), 24u);
}

// ---- Hand-made hellos.

std::string U16(std::size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
// Three big-endian bytes: U24(0x012345) gives 0x01, 0x23, 0x45.
std::string U24(std::size_t v) { return std::string(1, static_cast<char>(v >> 16)) + U16(v & 0xffff); }

// Two-byte type, two-byte body length, then the body.
std::string Extension(int type, const std::string& body) {
  return U16(static_cast<std::size_t>(type)) + U16(body.size()) + body;
}

// One entry of name type zero with its two-byte length, wrapped in the two-byte list length, as
// extension type 0.
std::string ServerName(const std::string& host) {
  const std::string entry = std::string(1, '\0') + U16(host.size()) + host;
  return Extension(0, U16(entry.size()) + entry);
}

// A ClientHello body: TLS 1.2 legacy version, a fixed random, no session id, two suites, null
// compression, then `extensions` (with their list length unless `rawExtensions`).
std::string HelloBody(const std::string& extensions, int extensionsLengthDelta = 0) {
  std::string b = "\x03\x03" + std::string(32, 'r') + std::string(1, '\0') + U16(4) + "\x13\x01\xc0\x2f" +
                  "\x01" + std::string(1, '\0');
  // The declared extensions length is the true length plus `extensionsLengthDelta`; a delta of 1
  // claims one byte more than follows, which the "extensions run past the hello" case relies on.
  return b + U16(static_cast<std::size_t>(static_cast<int>(extensions.size()) + extensionsLengthDelta)) +
         extensions;
}

std::string Record(std::uint8_t type, const std::string& fragment) {
  // Type byte, fixed version bytes, two-byte fragment length.
  return std::string(1, static_cast<char>(type)) + "\x03\x01" + U16(fragment.size()) + fragment;
}

std::string HandshakeMessage(std::uint8_t type, const std::string& body, std::size_t claimedLength = 0) {
  // A nonzero `claimedLength` goes into the header in place of the body size, so a small body can
  // announce a message larger than it is.
  return std::string(1, static_cast<char>(type)) + U24(claimedLength ? claimedLength : body.size()) + body;
}

TEST(TlsHandlerTest, MalformedOrHugeClientHellosAreCountedAndTheConnectionDropped) {
  using tcp::testing::Seg;
  struct Case {
    const char* name;
    std::vector<std::string> payloads;  // the client's first segments
    std::uint64_t malformed, huge;
    bool dropped;
  };
  const std::string sni = ServerName("es.example");
  const std::string good = Record(kHandshake, HandshakeMessage(kClientHello, HelloBody(sni)));
  // The header claims one byte beyond kMaxHelloBytes while the body stays small, so the bound is
  // hit from the header alone and counted as huge, not malformed.
  const std::string hugeHello = HandshakeMessage(kClientHello, HelloBody(sni), kMaxHelloBytes + 1);
  // Each case's payloads are the client's data after the handshake; `dropped` cases must count one
  // malformed or huge hello and no accepted one.
  const std::vector<Case> cases = {
      {"well-formed", {good}, 0, 0, false},
      {"well-formed, split over segments",
       {good.substr(0, 3), good.substr(3, 40), good.substr(43)},
       0,
       0,
       false},
      {"extensions run past the hello",
       {Record(kHandshake, HandshakeMessage(kClientHello, HelloBody(sni, 1)))},
       1,
       0,
       true},
      {"server name with a control byte",
       {Record(kHandshake, HandshakeMessage(kClientHello, HelloBody(ServerName("es\x01.example"))))},
       1,
       0,
       true},
      {"no cipher suites",
       {Record(kHandshake, HandshakeMessage(kClientHello, std::string("\x03\x03", 2) + std::string(32, 'r') +
                                                              std::string(3, '\0') + "\x01"))},
       1,
       0,
       true},
      {"hello beyond the bound", {Record(kHandshake, hugeHello)}, 0, 1, true},
      {"record beyond the bound",
       {std::string("\x16\x03\x01\x48\x01", 5) + std::string(64, 'x')},
       1,
       0,
       true},
      {"record header broken after the first",
       {Record(kHandshake, HandshakeMessage(kClientHello, HelloBody(sni)).substr(0, 20)) +
        "\x99\x03\x01\x00\x01x"},
       1,
       0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Client SYN at sequence 100, server SYN-ACK at 500 acknowledging 101, so client data starts
    // at 101 and acknowledges 501.
    std::vector<Seg> segs = {{'c', "S", 100, 0, ""}, {'s', "SA", 500, 101, ""}};
    std::uint32_t seq = 101;
    for (const std::string& p : c.payloads) {
      segs.push_back({'c', "PA", seq, 501, p});
      // Each payload moves the sequence on by its size, keeping the segments contiguous however a
      // hello is split.
      seq += static_cast<std::uint32_t>(p.size());
    }
    // A later segment of a dropped connection never reaches the reader.
    segs.push_back({'c', "PA", seq, 501, Record(kApplicationData, "late")});
    auto counters = std::make_shared<TlsCounters>();
    auto settings = std::make_shared<TlsSettings>();
    settings->counters = counters;
    auto log = std::make_shared<tcp::testing::CallLog>();
    auto events = MakeChan<tcp::ConnectionState>(100);
    auto sniffer = tcp::TcpConnectionSniffer::New(
        "hello", tcp::testing::OpenCapture(tcp::testing::WriteCapture(segs)),
        {*tcp::TcpAddr::FromText(tcp::testing::kServerIp, tcp::testing::kServerPort)},
        NewTlsHandlerFactory(tcp::testing::RecordingFactory(log, tcp::testing::AlwaysDone), settings), true);
    sniffer->SetConnectionEvent(events);
    sniffer->Run(10);
    const TlsCountsSnapshot s = counters->Snapshot();
    EXPECT_EQ(s.helloMalformed, c.malformed);
    EXPECT_EQ(s.helloHuge, c.huge);
    // A hello is counted, and its server name recorded, only when it was accepted.
    EXPECT_EQ(s.clientHellos, c.dropped ? 0u : 1u);
    EXPECT_EQ(LabelValue(s.serverNames, "es.example"), c.dropped ? 0u : 1u);
    bool encrypted = false;
    while (auto e = events->TryRecv()) encrypted |= *e == tcp::ConnectionState::ConnEncrypted;
    EXPECT_EQ(encrypted, c.dropped);
    // TLS bytes never reach the inner handler.
    for (const std::string& t : log->Texts('a'))
      EXPECT_TRUE(t == "clear" || t == "reset" || t.ends_with("nil")) << t;
  }
}

TEST(TlsNoticeTest, OncePerBindingThenAtMostHourly) {
  using std::chrono::minutes;
  const capture::PacketTime t0 = tcp::testing::kBase;
  struct Step {
    const char* binding;
    minutes at;
    bool logs;
  };
  const std::vector<Step> steps = {
      {"127.0.0.1:9200", minutes(0), true},  {"127.0.0.1:9200", minutes(1), false},
      {"10.0.0.5:9200", minutes(2), true},   {"127.0.0.1:9200", minutes(59), false},
      {"127.0.0.1:9200", minutes(60), true}, {"127.0.0.1:9200", minutes(119), false},
      {"10.0.0.5:9200", minutes(62), true},
  };
  TlsNotice notice;
  for (const Step& s : steps)
    EXPECT_EQ(notice.Seen(s.binding, t0 + s.at), s.logs) << s.binding << " " << s.at.count();
}

}  // namespace
}  // namespace qv::tls
