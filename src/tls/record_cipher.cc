#include "tls/record_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <string>

namespace qv::tls {
namespace {

constexpr std::size_t kTagLen = 16;
constexpr std::size_t kExplicitNonceLen = 8;

const EVP_CIPHER* cipherOf(Aead a) {
  switch (a) {
    case Aead::kAes128Gcm:
      return EVP_aes_128_gcm();
    case Aead::kAes256Gcm:
      return EVP_aes_256_gcm();
    case Aead::kChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// Runs one of OpenSSL's KDFs ("HKDF", "TLS1-PRF") with the given parameters.
bool deriveWith(const char* name, OSSL_PARAM* params, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return false;
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

char* digestName(bool sha384) { return const_cast<char*>(sha384 ? "SHA384" : "SHA256"); }

}  // namespace

std::optional<SuiteInfo> LookupSuite(std::uint16_t suite) {
  switch (suite) {
    case 0x1301:
      return SuiteInfo{Aead::kAes128Gcm, false, true};
    case 0x1302:
      return SuiteInfo{Aead::kAes256Gcm, true, true};
    case 0x1303:
      return SuiteInfo{Aead::kChaCha20Poly1305, false, true};
    case 0xC02B:
    case 0xC02F:
    case 0x009E:
      return SuiteInfo{Aead::kAes128Gcm, false, false};
    case 0xC02C:
    case 0xC030:
    case 0x009F:
      return SuiteInfo{Aead::kAes256Gcm, true, false};
    case 0xCCA8:
    case 0xCCA9:
    case 0xCCAA:
      return SuiteInfo{Aead::kChaCha20Poly1305, false, false};
    default:
      return std::nullopt;
  }
}

bool HkdfExpandLabel(bool sha384, std::span<const std::uint8_t> secret, const char* label,
                     std::span<std::uint8_t> out) {
  const std::string full = std::string("tls13 ") + label;
  std::uint8_t info[2 + 1 + 255 + 1];
  std::size_t n = 0;
  info[n++] = static_cast<std::uint8_t>(out.size() >> 8);
  info[n++] = static_cast<std::uint8_t>(out.size());
  info[n++] = static_cast<std::uint8_t>(full.size());
  std::memcpy(info + n, full.data(), full.size());
  n += full.size();
  info[n++] = 0;  // empty context
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName(sha384), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, n),
      OSSL_PARAM_construct_end(),
  };
  return deriveWith("HKDF", params, out);
}

bool Tls12Prf(bool sha384, std::span<const std::uint8_t> secret, const char* label,
              std::span<const std::uint8_t> seed, std::span<std::uint8_t> out) {
  std::vector<std::uint8_t> fullSeed(label, label + std::strlen(label));
  fullSeed.insert(fullSeed.end(), seed.begin(), seed.end());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName(sha384), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<std::uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, fullSeed.data(), fullSeed.size()),
      OSSL_PARAM_construct_end(),
  };
  return deriveWith("TLS1-PRF", params, out);
}

RecordCipher::RecordCipher() = default;

RecordCipher::~RecordCipher() { Reset(); }

RecordCipher::RecordCipher(RecordCipher&& o) noexcept { *this = std::move(o); }

RecordCipher& RecordCipher::operator=(RecordCipher&& o) noexcept {
  if (this == &o) return *this;
  Reset();
  ctx_ = o.ctx_;
  o.ctx_ = nullptr;
  suite_ = o.suite_;
  std::memcpy(iv_, o.iv_, sizeof iv_);
  ivLen_ = o.ivLen_;
  std::memcpy(secret_, o.secret_, sizeof secret_);
  seq_ = o.seq_;
  o.Reset();
  return *this;
}

void RecordCipher::Reset() {
  if (ctx_ != nullptr) EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  OPENSSL_cleanse(secret_, sizeof secret_);
  OPENSSL_cleanse(iv_, sizeof iv_);
  ivLen_ = 0;
  seq_ = 0;
}

bool RecordCipher::setKey(std::span<const std::uint8_t> key) {
  if (ctx_ == nullptr) ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) return false;
  seq_ = 0;
  return EVP_DecryptInit_ex(ctx_, cipherOf(suite_.aead), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr) == 1;
}

bool RecordCipher::InitTls13(const SuiteInfo& suite, std::span<const std::uint8_t> trafficSecret) {
  if (trafficSecret.size() != suite.hashLen()) return false;
  suite_ = suite;
  std::memcpy(secret_, trafficSecret.data(), trafficSecret.size());
  std::uint8_t key[32];
  ivLen_ = 12;
  const bool ok = HkdfExpandLabel(suite.sha384, trafficSecret, "key", std::span(key, suite.keyLen())) &&
                  HkdfExpandLabel(suite.sha384, trafficSecret, "iv", std::span(iv_, 12)) &&
                  setKey(std::span(key, suite.keyLen()));
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

bool RecordCipher::Update() {
  if (!suite_.tls13 || ctx_ == nullptr) return false;
  std::uint8_t next[48];
  const std::size_t n = suite_.hashLen();
  const bool ok = HkdfExpandLabel(suite_.sha384, std::span(secret_, n), "traffic upd", std::span(next, n)) &&
                  InitTls13(suite_, std::span(next, n));
  OPENSSL_cleanse(next, sizeof next);
  return ok;
}

bool RecordCipher::InitTls12(const SuiteInfo& suite, std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> iv) {
  if (iv.size() > sizeof iv_) return false;
  suite_ = suite;
  ivLen_ = iv.size();
  std::memcpy(iv_, iv.data(), iv.size());
  return setKey(key);
}

bool RecordCipher::Decrypt(std::uint8_t type, std::uint16_t version, std::span<const std::uint8_t> fragment,
                           std::vector<std::uint8_t>& out) {
  if (ctx_ == nullptr) return false;
  const bool explicitNonce = !suite_.tls13 && suite_.aead != Aead::kChaCha20Poly1305;
  const std::size_t overhead = kTagLen + (explicitNonce ? kExplicitNonceLen : 0);
  if (fragment.size() < overhead) return false;
  std::uint8_t nonce[12];
  if (explicitNonce) {
    // GCM in TLS 1.2: 4 bytes of salt, then the record's own 8 bytes.
    std::memcpy(nonce, iv_, 4);
    std::memcpy(nonce + 4, fragment.data(), kExplicitNonceLen);
  } else {
    std::memcpy(nonce, iv_, 12);
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  }
  const std::span<const std::uint8_t> sealed = fragment.subspan(explicitNonce ? kExplicitNonceLen : 0);
  const std::size_t plainLen = sealed.size() - kTagLen;
  std::uint8_t aad[13];
  std::size_t aadLen = 0;
  if (suite_.tls13) {
    aad[0] = type;
    aad[1] = static_cast<std::uint8_t>(version >> 8);
    aad[2] = static_cast<std::uint8_t>(version);
    aad[3] = static_cast<std::uint8_t>(fragment.size() >> 8);
    aad[4] = static_cast<std::uint8_t>(fragment.size());
    aadLen = 5;
  } else {
    for (int i = 0; i < 8; ++i) aad[i] = static_cast<std::uint8_t>(seq_ >> (56 - 8 * i));
    aad[8] = type;
    aad[9] = static_cast<std::uint8_t>(version >> 8);
    aad[10] = static_cast<std::uint8_t>(version);
    aad[11] = static_cast<std::uint8_t>(plainLen >> 8);
    aad[12] = static_cast<std::uint8_t>(plainLen);
    aadLen = 13;
  }
  out.resize(plainLen);
  int n = 0;
  int tail = 0;
  const bool ok = EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1 &&
                  EVP_DecryptUpdate(ctx_, nullptr, &n, aad, static_cast<int>(aadLen)) == 1 &&
                  EVP_DecryptUpdate(ctx_, out.data(), &n, sealed.data(), static_cast<int>(plainLen)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen),
                                      const_cast<std::uint8_t*>(sealed.data() + plainLen)) == 1 &&
                  EVP_DecryptFinal_ex(ctx_, out.data() + n, &tail) == 1;
  if (!ok) {
    out.clear();
    return false;
  }
  ++seq_;
  return true;
}

}  // namespace qv::tls
