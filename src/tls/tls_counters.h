#pragma once
// What the TLS reading of watched connections saw, counted for the packet statistics sample and for
// any local output (the snapshot is a plain copy a reader on another thread can take at any time).
// Every TLS handler of a factory adds to the same counters from whichever thread runs it: the fields
// are atomics added with relaxed order (totals, not a consistent cut); the labelled counts (cipher
// suite, server name, ALPN) change once per handshake and sit behind a mutex.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::tls {

// Why a connection's traffic could not be decrypted; the connection falls back to counting.
enum class DecryptFailure : std::uint8_t {
  kNoSecret = 0,           // the key log never gave the connection's secrets
  kAuthFailed = 1,         // a record failed authentication (wrong or stale key)
  kHandshakeNotSeen = 2,   // the connection was picked up after its handshake
  kUnsupportedCipher = 3,  // a cipher suite the decryptor does not speak
  kStreamGap = 4,          // captured bytes were missing: record boundaries or numbers are lost
  kPendingOverflow = 5,    // too many records waited for a late secret
};
inline constexpr std::size_t kDecryptFailures = 6;
std::string_view ToString(DecryptFailure f);

// One labelled count ("TLS_AES_128_GCM_SHA256" 12).
using LabelCount = std::pair<std::string, std::uint64_t>;

// A copy of the counters at one moment.
struct TlsCountsSnapshot {
  std::uint64_t connections = 0;         // connections recognised as TLS
  std::uint64_t clientHellos = 0;        // ClientHello messages read
  std::uint64_t handshakesTls12 = 0;     // ServerHello negotiated TLS 1.2
  std::uint64_t handshakesTls13 = 0;     // ServerHello negotiated TLS 1.3
  std::uint64_t handshakesOther = 0;     // any older version
  std::uint64_t resumed = 0;             // sessions resumed (session id or ticket echoed, PSK accepted)
  std::uint64_t handshakesTimed = 0;     // handshakes whose duration was measured
  std::uint64_t handshakeNanos = 0;      // sum of those durations (ClientHello to first application data)
  std::uint64_t alerts = 0;              // alerts read in the clear or after decryption
  std::uint64_t helloMalformed = 0;      // hellos that do not parse: the connection is dropped
  std::uint64_t helloHuge = 0;           // hellos beyond the size bound: the connection is dropped
  std::uint64_t midstream = 0;           // TLS connections picked up after their handshake
  std::uint64_t appRecordsRequest = 0;   // application data records client -> server
  std::uint64_t appBytesRequest = 0;     // their record bytes (headers included)
  std::uint64_t appRecordsResponse = 0;  // application data records server -> client
  std::uint64_t appBytesResponse = 0;
  std::uint64_t connectionsDecrypted = 0;  // connections whose application data was decrypted
  std::uint64_t recordsDecrypted = 0;
  std::array<std::uint64_t, kDecryptFailures> decryptFailures{};  // by DecryptFailure
  std::uint64_t keylogSecrets = 0;   // connections whose secrets the key log holds now
  std::uint64_t keylogEvicted = 0;   // secrets forgotten because the key log's cap was reached
  std::uint64_t keylogBadLines = 0;  // key log lines that are not NSS key log lines
  std::vector<LabelCount> cipherSuites;
  std::vector<LabelCount> serverNames;
  std::vector<LabelCount> alpn;
};

// At most this many distinct labels per labelled count; later ones are counted under "other".
inline constexpr std::size_t kMaxLabels = 32;

class TlsCounters {
 public:
  void Add(std::atomic<std::uint64_t>& field, std::uint64_t n = 1) {
    field.fetch_add(n, std::memory_order_relaxed);
  }

  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> clientHellos{0};
  std::atomic<std::uint64_t> handshakesTls12{0};
  std::atomic<std::uint64_t> handshakesTls13{0};
  std::atomic<std::uint64_t> handshakesOther{0};
  std::atomic<std::uint64_t> resumed{0};
  std::atomic<std::uint64_t> handshakesTimed{0};
  std::atomic<std::uint64_t> handshakeNanos{0};
  std::atomic<std::uint64_t> alerts{0};
  std::atomic<std::uint64_t> helloMalformed{0};
  std::atomic<std::uint64_t> helloHuge{0};
  std::atomic<std::uint64_t> midstream{0};
  std::atomic<std::uint64_t> appRecordsRequest{0};
  std::atomic<std::uint64_t> appBytesRequest{0};
  std::atomic<std::uint64_t> appRecordsResponse{0};
  std::atomic<std::uint64_t> appBytesResponse{0};
  std::atomic<std::uint64_t> connectionsDecrypted{0};
  std::atomic<std::uint64_t> recordsDecrypted{0};
  std::array<std::atomic<std::uint64_t>, kDecryptFailures> decryptFailures{};
  std::atomic<std::uint64_t> keylogSecrets{0};
  std::atomic<std::uint64_t> keylogEvicted{0};
  std::atomic<std::uint64_t> keylogBadLines{0};

  void AddFailure(DecryptFailure f) { Add(decryptFailures[static_cast<std::size_t>(f)]); }
  void AddCipherSuite(std::string_view name) { addLabel(cipherSuites_, name); }
  void AddServerName(std::string_view name) { addLabel(serverNames_, name); }
  void AddAlpn(std::string_view name) { addLabel(alpn_, name); }

  TlsCountsSnapshot Snapshot() const;

 private:
  void addLabel(std::vector<LabelCount>& counts, std::string_view label);

  mutable std::mutex mu_;
  std::vector<LabelCount> cipherSuites_;  // guarded by mu_
  std::vector<LabelCount> serverNames_;   // guarded by mu_
  std::vector<LabelCount> alpn_;          // guarded by mu_
};

// The counters of the agent's TLS handlers, read by the packet statistics task and local outputs.
const std::shared_ptr<TlsCounters>& ProgramTlsCounters();

// One point of the packet statistics sample: its name after the agent prefix, its type letter and its
// value. A labelled point's `label` is the raw label (the caller makes it safe for a metric name and
// appends it to `suffix`); it is empty for the others.
struct TlsPoint {
  std::string suffix;
  std::string label;
  char type;
  double value;
};

// The points of one tick: running totals ('d') and the key log's current size ('g').
std::vector<TlsPoint> TlsSamplePoints(const TlsCountsSnapshot& now);

}  // namespace qv::tls
