#include "tls/hello.h"

#include <algorithm>
#include <cstdio>

namespace qv::tls {
namespace {

constexpr std::uint16_t kExtServerName = 0;
constexpr std::uint16_t kExtAlpn = 16;
constexpr std::uint16_t kExtSessionTicket = 35;
constexpr std::uint16_t kExtPreSharedKey = 41;
constexpr std::uint16_t kExtSupportedVersions = 43;

// The random of a HelloRetryRequest (SHA-256 of "HelloRetryRequest").
constexpr Random kHelloRetryRandom = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                      0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                      0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// A bounds-checked cursor over a byte span: every read past the end fails and leaves it failed.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}

  bool ok() const { return ok_; }
  bool empty() const { return pos_ >= data_.size(); }
  std::size_t left() const { return ok_ ? data_.size() - pos_ : 0; }

  std::uint32_t U(std::size_t bytes) {
    if (!need(bytes)) return 0;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = v << 8 | data_[pos_ + i];
    pos_ += bytes;
    return v;
  }
  std::span<const std::uint8_t> Bytes(std::size_t n) {
    if (!need(n)) return {};
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // A vector with a length prefix of `lenBytes` bytes.
  Cursor Sub(std::size_t lenBytes) {
    const std::size_t n = U(lenBytes);
    Cursor c(Bytes(n));
    c.ok_ = ok_;
    return c;
  }

 private:
  bool need(std::size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

bool readSessionId(Cursor& c, SessionId& id) {
  Cursor s = c.Sub(1);
  if (!c.ok() || s.left() > id.bytes.size()) return false;
  id.len = static_cast<std::uint8_t>(s.left());
  auto b = s.Bytes(id.len);
  std::copy(b.begin(), b.end(), id.bytes.begin());
  return true;
}

bool readRandom(Cursor& c, Random& r) {
  auto b = c.Bytes(r.size());
  if (!c.ok()) return false;
  std::copy(b.begin(), b.end(), r.begin());
  return true;
}

// A host name as sent; only printable ASCII is accepted, so that it can be a label.
bool readServerName(Cursor ext, std::string& out) {
  Cursor list = ext.Sub(2);
  while (list.ok() && !list.empty()) {
    const std::uint32_t type = list.U(1);
    Cursor name = list.Sub(2);
    if (!list.ok()) return false;
    if (type != 0 || !out.empty()) continue;
    auto b = name.Bytes(name.left());
    if (b.empty() || b.size() > 255) return false;
    for (std::uint8_t ch : b) {
      if (ch <= 0x20 || ch >= 0x7f) return false;
    }
    out.assign(b.begin(), b.end());
  }
  return list.ok();
}

bool readAlpn(Cursor ext, std::string& out) {
  Cursor list = ext.Sub(2);
  while (list.ok() && !list.empty()) {
    Cursor proto = list.Sub(1);
    auto b = proto.Bytes(proto.left());
    if (!list.ok() || b.empty()) return false;
    if (!out.empty()) out += ',';
    for (std::uint8_t ch : b) out += (ch > 0x20 && ch < 0x7f && ch != ',') ? static_cast<char>(ch) : '?';
  }
  return list.ok();
}

}  // namespace

bool ParseClientHello(std::span<const std::uint8_t> body, ClientHello& out) {
  out = ClientHello{};
  Cursor c(body);
  out.legacyVersion = static_cast<std::uint16_t>(c.U(2));
  if (!readRandom(c, out.random) || !readSessionId(c, out.sessionId)) return false;
  Cursor suites = c.Sub(2);
  Cursor compression = c.Sub(1);
  if (!c.ok() || suites.left() == 0 || suites.left() % 2 != 0 || compression.left() == 0) return false;
  if (c.empty()) return true;  // no extensions
  Cursor exts = c.Sub(2);
  if (!c.ok() || !c.empty()) return false;
  while (!exts.empty()) {
    const std::uint32_t type = exts.U(2);
    Cursor ext = exts.Sub(2);
    if (!exts.ok()) return false;
    switch (type) {
      case kExtServerName:
        if (!readServerName(ext, out.serverName)) return false;
        break;
      case kExtAlpn:
        if (!readAlpn(ext, out.alpn)) return false;
        break;
      case kExtSessionTicket:
        out.offersTicket = ext.left() > 0;
        break;
      case kExtPreSharedKey:
        out.offersPsk = true;
        break;
      case kExtSupportedVersions: {
        Cursor versions = ext.Sub(1);
        if (!ext.ok() || versions.left() % 2 != 0) return false;
        while (!versions.empty()) {
          if (versions.U(2) == kTls13) out.offersTls13 = true;
        }
        break;
      }
      default:
        break;
    }
  }
  return true;
}

bool ParseServerHello(std::span<const std::uint8_t> body, ServerHello& out) {
  out = ServerHello{};
  Cursor c(body);
  out.version = static_cast<std::uint16_t>(c.U(2));
  if (!readRandom(c, out.random) || !readSessionId(c, out.sessionId)) return false;
  out.cipherSuite = static_cast<std::uint16_t>(c.U(2));
  c.U(1);  // compression method
  if (!c.ok()) return false;
  out.helloRetry = out.random == kHelloRetryRandom;
  if (c.empty()) return true;
  Cursor exts = c.Sub(2);
  if (!c.ok() || !c.empty()) return false;
  while (!exts.empty()) {
    const std::uint32_t type = exts.U(2);
    Cursor ext = exts.Sub(2);
    if (!exts.ok()) return false;
    if (type == kExtSupportedVersions) {
      const std::uint32_t v = ext.U(2);
      if (!ext.ok()) return false;
      out.version = static_cast<std::uint16_t>(v);
    } else if (type == kExtPreSharedKey) {
      out.pskAccepted = true;
    } else if (type == kExtAlpn) {
      if (!readAlpn(ext, out.alpn)) return false;
    }
  }
  return true;
}

std::string CipherSuiteName(std::uint16_t suite) {
  switch (suite) {
    case 0x1301:
      return "TLS_AES_128_GCM_SHA256";
    case 0x1302:
      return "TLS_AES_256_GCM_SHA384";
    case 0x1303:
      return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304:
      return "TLS_AES_128_CCM_SHA256";
    case 0x009E:
      return "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256";
    case 0x009F:
      return "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384";
    case 0xC02B:
      return "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256";
    case 0xC02C:
      return "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384";
    case 0xC02F:
      return "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256";
    case 0xC030:
      return "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384";
    case 0xCCA8:
      return "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256";
    case 0xCCA9:
      return "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256";
    case 0xCCAA:
      return "TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256";
    case 0xC013:
      return "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA";
    case 0xC014:
      return "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA";
    case 0x009C:
      return "TLS_RSA_WITH_AES_128_GCM_SHA256";
    case 0x009D:
      return "TLS_RSA_WITH_AES_256_GCM_SHA384";
    default:
      break;
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", suite);
  return buf;
}

std::string VersionName(std::uint16_t version) {
  switch (version) {
    case kTls13:
      return "tls1.3";
    case kTls12:
      return "tls1.2";
    case kTls11:
      return "tls1.1";
    case kTls10:
      return "tls1.0";
    default:
      break;
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", version);
  return buf;
}

}  // namespace qv::tls
