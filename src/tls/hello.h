#pragma once
// Reading the hellos of a TLS handshake: the parts a passive observer sees in the clear (versions,
// randoms, session ids, the cipher suite, the server name, the application protocols, resumption).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::tls {

inline constexpr std::uint16_t kTls10 = 0x0301;
inline constexpr std::uint16_t kTls11 = 0x0302;
inline constexpr std::uint16_t kTls12 = 0x0303;
inline constexpr std::uint16_t kTls13 = 0x0304;

// Handshake message types read here.
inline constexpr std::uint8_t kClientHello = 1;
inline constexpr std::uint8_t kServerHello = 2;
inline constexpr std::uint8_t kNewSessionTicket = 4;
inline constexpr std::uint8_t kFinished = 20;
inline constexpr std::uint8_t kKeyUpdate = 24;

using Random = std::array<std::uint8_t, 32>;

// A session id: up to 32 bytes.
struct SessionId {
  std::array<std::uint8_t, 32> bytes{};
  std::uint8_t len = 0;
  friend bool operator==(const SessionId&, const SessionId&) = default;
};

struct ClientHello {
  std::uint16_t legacyVersion = 0;
  Random random{};
  SessionId sessionId;
  std::string serverName;     // the host name of the server_name extension; empty without one
  std::string alpn;           // the offered protocols joined by ','; empty without the extension
  bool offersTls13 = false;   // supported_versions lists TLS 1.3
  bool offersTicket = false;  // a non-empty session_ticket extension (TLS 1.2 resumption)
  bool offersPsk = false;     // a pre_shared_key extension (TLS 1.3 resumption)
};

struct ServerHello {
  std::uint16_t version = 0;  // the negotiated version: supported_versions when present
  Random random{};
  SessionId sessionId;
  std::uint16_t cipherSuite = 0;
  std::string alpn;          // the selected protocol (TLS 1.2 only: TLS 1.3 hides it)
  bool pskAccepted = false;  // TLS 1.3: the server took one of the client's pre-shared keys
  bool helloRetry = false;   // a HelloRetryRequest: the real ServerHello follows
};

// Each reads the body of one handshake message (after its 4-byte header). False when the body does not
// parse: a length runs past its container, a field is cut short, a server name is not printable.
bool ParseClientHello(std::span<const std::uint8_t> body, ClientHello& out);
bool ParseServerHello(std::span<const std::uint8_t> body, ServerHello& out);

// The IANA name of a cipher suite ("TLS_AES_128_GCM_SHA256"), or "0xc0ff" for one not listed here.
std::string CipherSuiteName(std::uint16_t suite);
// "tls1.3", "tls1.2", "tls1.1", "tls1.0" or "0x0300".
std::string VersionName(std::uint16_t version);

}  // namespace qv::tls
