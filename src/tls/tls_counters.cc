#include "tls/tls_counters.h"

namespace qv::tls {

std::string_view ToString(DecryptFailure f) {
  switch (f) {
    case DecryptFailure::kNoSecret:
      return "no_secret";
    case DecryptFailure::kAuthFailed:
      return "auth_failed";
    case DecryptFailure::kHandshakeNotSeen:
      return "handshake_not_seen";
    case DecryptFailure::kUnsupportedCipher:
      return "unsupported_cipher";
    case DecryptFailure::kStreamGap:
      return "stream_gap";
    case DecryptFailure::kPendingOverflow:
      return "pending_overflow";
  }
  return "unknown";
}

void TlsCounters::addLabel(std::vector<LabelCount>& counts, std::string_view label) {
  std::lock_guard lock(mu_);
  for (LabelCount& c : counts) {
    if (c.first == label) {
      ++c.second;
      return;
    }
  }
  if (counts.size() + 1 < kMaxLabels) {
    counts.emplace_back(std::string(label), 1);
    return;
  }
  // The last slot collects every label that found no room of its own.
  if (counts.size() + 1 == kMaxLabels) counts.emplace_back("other", 0);
  ++counts.back().second;
}

TlsCountsSnapshot TlsCounters::Snapshot() const {
  auto ld = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  TlsCountsSnapshot s;
  s.connections = ld(connections);
  s.clientHellos = ld(clientHellos);
  s.handshakesTls12 = ld(handshakesTls12);
  s.handshakesTls13 = ld(handshakesTls13);
  s.handshakesOther = ld(handshakesOther);
  s.resumed = ld(resumed);
  s.handshakesTimed = ld(handshakesTimed);
  s.handshakeNanos = ld(handshakeNanos);
  s.alerts = ld(alerts);
  s.helloMalformed = ld(helloMalformed);
  s.helloHuge = ld(helloHuge);
  s.midstream = ld(midstream);
  s.appRecordsRequest = ld(appRecordsRequest);
  s.appBytesRequest = ld(appBytesRequest);
  s.appRecordsResponse = ld(appRecordsResponse);
  s.appBytesResponse = ld(appBytesResponse);
  s.connectionsDecrypted = ld(connectionsDecrypted);
  s.recordsDecrypted = ld(recordsDecrypted);
  for (std::size_t i = 0; i < kDecryptFailures; ++i) s.decryptFailures[i] = ld(decryptFailures[i]);
  s.keylogSecrets = ld(keylogSecrets);
  s.keylogEvicted = ld(keylogEvicted);
  s.keylogBadLines = ld(keylogBadLines);
  std::lock_guard lock(mu_);
  s.cipherSuites = cipherSuites_;
  s.serverNames = serverNames_;
  s.alpn = alpn_;
  return s;
}

const std::shared_ptr<TlsCounters>& ProgramTlsCounters() {
  static const std::shared_ptr<TlsCounters> counters = std::make_shared<TlsCounters>();
  return counters;
}

std::vector<TlsPoint> TlsSamplePoints(const TlsCountsSnapshot& now) {
  auto d = [](std::uint64_t v) { return static_cast<double>(v); };
  std::vector<TlsPoint> points = {
      {".tls.connections.tput", "", 'd', d(now.connections)},
      {".tls.client_hellos.tput", "", 'd', d(now.clientHellos)},
      {".tls.handshakes.tls1_2.tput", "", 'd', d(now.handshakesTls12)},
      {".tls.handshakes.tls1_3.tput", "", 'd', d(now.handshakesTls13)},
      {".tls.handshakes.other.tput", "", 'd', d(now.handshakesOther)},
      {".tls.resumed.tput", "", 'd', d(now.resumed)},
      {".tls.handshakes_timed.tput", "", 'd', d(now.handshakesTimed)},
      {".tls.handshake_time.total", "", 't', d(now.handshakeNanos)},
      {".tls.alerts.tput", "", 'd', d(now.alerts)},
      {".tls.hello_malformed.tput", "", 'd', d(now.helloMalformed)},
      {".tls.hello_huge.tput", "", 'd', d(now.helloHuge)},
      {".tls.midstream.tput", "", 'd', d(now.midstream)},
      {".tls.app_records.request.tput", "", 'd', d(now.appRecordsRequest)},
      {".tls.app_bytes.request.tput", "", 'd', d(now.appBytesRequest)},
      {".tls.app_records.response.tput", "", 'd', d(now.appRecordsResponse)},
      {".tls.app_bytes.response.tput", "", 'd', d(now.appBytesResponse)},
      {".tls.decrypt.connections.tput", "", 'd', d(now.connectionsDecrypted)},
      {".tls.decrypt.records.tput", "", 'd', d(now.recordsDecrypted)},
      {".tls.keylog.secrets", "", 'g', d(now.keylogSecrets)},
      {".tls.keylog.evicted.tput", "", 'd', d(now.keylogEvicted)},
      {".tls.keylog.bad_lines.tput", "", 'd', d(now.keylogBadLines)},
  };
  for (std::size_t i = 0; i < kDecryptFailures; ++i) {
    points.push_back({".tls.decrypt.fail." + std::string(ToString(static_cast<DecryptFailure>(i))) + ".tput",
                      "", 'd', d(now.decryptFailures[i])});
  }
  auto labelled = [&](const char* prefix, const std::vector<LabelCount>& counts) {
    for (const LabelCount& c : counts) points.push_back({prefix, c.first, 'd', d(c.second)});
  };
  labelled(".tls.cipher.", now.cipherSuites);
  labelled(".tls.sni.", now.serverNames);
  labelled(".tls.alpn.", now.alpn);
  return points;
}

}  // namespace qv::tls
