// Decryption with the clients' key logs, over captures of real clients (testdata/make-tls-captures):
// curl with SSLKEYLOGFILE (TLS 1.3 with each AEAD, TLS 1.2 forced with each ECDHE AEAD), the Node.js
// client with --tls-keylog, Python's ssl with keylog_filename (a resumed TLS 1.3 session, a TLS 1.2
// session resumed with its ticket). What the decoder makes of the plaintext must be exactly what it
// makes of the same workload over plain HTTP.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "tls/tls_test_support.h"

namespace qv::tls {
namespace {

using testing::DecodeCapture;
using testing::OpenKeyLog;
using testing::PrivateKeyLog;
using testing::SourcePath;

std::uint64_t Failures(const TlsCountsSnapshot& s) {
  std::uint64_t n = 0;
  for (std::uint64_t f : s.decryptFailures) n += f;
  return n;
}

std::uint64_t Failures(const TlsCountsSnapshot& s, DecryptFailure why) {
  return s.decryptFailures[static_cast<std::size_t>(why)];
}

TlsSettings WithKeys(const std::string& keyLogPath) {
  TlsSettings settings;
  settings.keyLog = OpenKeyLog(keyLogPath);
  return settings;
}

TEST(TlsDecryptTest, CurlOverEachVersionAndAeadDecodesExactlyAsOverPlainHttp) {
  const testing::Decoded plain = DecodeCapture(SourcePath("testdata/tls_curl_plain.pcap"), {}, false);
  ASSERT_EQ(plain.events.size(), 24u);
  for (tcp::CapSyncMode mode : {tcp::CapSyncMode::Sync, tcp::CapSyncMode::Async}) {
    const testing::Decoded d = DecodeCapture(SourcePath("testdata/tls_curl.pcap"),
                                             WithKeys(PrivateKeyLog("testdata/tls_curl.keylog")), true, mode);
    EXPECT_EQ(d.events, plain.events);
    EXPECT_EQ(d.decode, plain.decode);
    EXPECT_EQ(d.tls.connectionsDecrypted, 6u);
    EXPECT_EQ(Failures(d.tls), 0u);
    // With keys the closing alerts of TLS 1.3 are told apart from application data.
    EXPECT_EQ(d.tls.appRecordsRequest, 24u);
    EXPECT_GE(d.tls.alerts, 6u);
  }
}

TEST(TlsDecryptTest, TheNodeJsClientDecodesExactlyAsOverPlainHttp) {
  // testdata/es_client.pcap: the same client script over plain HTTP.
  const testing::Decoded plain = DecodeCapture(SourcePath("testdata/es_client.pcap"), {}, false);
  const testing::Decoded d = DecodeCapture(SourcePath("testdata/tls_node.pcap"),
                                           WithKeys(PrivateKeyLog("testdata/tls_node.keylog")));
  ASSERT_FALSE(plain.events.empty());
  EXPECT_EQ(d.events, plain.events);
  EXPECT_EQ(d.decode.exchangesDecoded, plain.decode.exchangesDecoded);
  EXPECT_EQ(d.decode.exchangesLost, 0u);
  EXPECT_EQ(d.tls.connectionsDecrypted, d.tls.connections);
  EXPECT_EQ(Failures(d.tls), 0u);
}

TEST(TlsDecryptTest, ResumedSessionsAreDecrypted) {
  const testing::Decoded d = DecodeCapture(SourcePath("testdata/tls_resume.pcap"),
                                           WithKeys(PrivateKeyLog("testdata/tls_resume.keylog")));
  // Two TLS 1.3 connections (the second resumed) and two TLS 1.2 ones (the second resumed with its
  // ticket), three exchanges each.
  EXPECT_EQ(d.tls.resumed, 2u);
  EXPECT_EQ(d.tls.connectionsDecrypted, 4u);
  EXPECT_EQ(Failures(d.tls), 0u);
  EXPECT_EQ(d.events.size(), 12u);
  EXPECT_EQ(d.decode.exchangesDecoded, 12u);
}

TEST(TlsDecryptTest, KeyUpdatesInBothDirectionsAreFollowed) {
  // openssl s_client renews its keys and asks the server to renew its own between the requests.
  const testing::Decoded d = DecodeCapture(SourcePath("testdata/tls_keyupdate.pcap"),
                                           WithKeys(PrivateKeyLog("testdata/tls_keyupdate.keylog")));
  EXPECT_EQ(Failures(d.tls), 0u);
  EXPECT_EQ(d.decode.exchangesDecoded, 3u);
  ASSERT_EQ(d.events.size(), 3u);
  for (const char* index : {"/a/_count", "/b/_count", "/c/_count"}) {
    EXPECT_EQ(std::count_if(d.events.begin(), d.events.end(),
                            [&](const std::string& e) { return e.find(index) != std::string::npos; }),
              1)
        << index;
  }
}

TEST(TlsDecryptTest, FailuresAreCountedByReasonAndTheConnectionsStillCounted) {
  const std::string capture = SourcePath("testdata/tls_curl.pcap");
  const testing::Decoded plain = DecodeCapture(SourcePath("testdata/tls_curl_plain.pcap"), {}, false);
  // The lines of the first connection in the key log (its client random).
  std::string firstRandom;
  {
    std::ifstream in(SourcePath("testdata/tls_curl.keylog"));
    std::string label;
    in >> label >> firstRandom;
  }
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> edit;
    DecryptFailure why;
    std::uint64_t failures;
    std::size_t events;
    std::uint64_t requestRecords;  // without keys a TLS 1.3 close_notify counts as application data
  };
  const std::vector<Case> cases = {
      {"every secret wrong",
       [](const std::string& line) {
         std::string l = line;
         l.back() = l.back() == '0' ? '1' : '0';
         return l;
       },
       DecryptFailure::kAuthFailed, 6, 0, 24 + 3},
      {"one connection's secrets never written",
       [&](const std::string& line) {
         return line.find(firstRandom) == std::string::npos ? line : std::string();
       },
       DecryptFailure::kNoSecret, 1, 20, 24 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::Decoded d =
        DecodeCapture(capture, WithKeys(PrivateKeyLog("testdata/tls_curl.keylog", c.edit)));
    EXPECT_EQ(Failures(d.tls, c.why), c.failures);
    EXPECT_EQ(Failures(d.tls), c.failures);
    EXPECT_EQ(d.events.size(), c.events);
    for (const std::string& e : d.events) {
      EXPECT_TRUE(std::binary_search(plain.events.begin(), plain.events.end(), e)) << e;
    }
    // What was not decrypted is counted as without keys.
    EXPECT_EQ(d.tls.appRecordsRequest, c.requestRecords);
  }
}

TEST(TlsDecryptTest, AKeyLogWrittenAfterTheHandshakeStillDecrypts) {
  const std::string keyLog = PrivateKeyLog("testdata/tls_curl.keylog", [](const std::string&) { return ""; });
  std::ifstream in(SourcePath("testdata/tls_curl.keylog"));
  const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const testing::Decoded plain = DecodeCapture(SourcePath("testdata/tls_curl_plain.pcap"), {}, false);
  // Segment 10 is past the first connection's handshake and first request: its records wait.
  const testing::Decoded d = DecodeCapture(SourcePath("testdata/tls_curl.pcap"), WithKeys(keyLog), true,
                                           tcp::CapSyncMode::Sync, [&](int i) {
                                             if (i == 10) std::ofstream(keyLog, std::ios::app) << lines;
                                           });
  EXPECT_EQ(d.events, plain.events);
  EXPECT_EQ(Failures(d.tls), 0u);
}

}  // namespace
}  // namespace qv::tls
