#pragma once
// RecordCipher: decrypts the records of one direction of a TLS 1.2 or TLS 1.3 connection with OpenSSL's
// AEADs (AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305), its HKDF and its TLS 1.2 PRF. The record
// sequence number starts at 0 with each key and counts every record decrypted.
//
// Secrets: a TLS 1.3 cipher keeps its traffic secret (for KeyUpdate) in memory that is wiped when the
// cipher is reset or destroyed; keys live only inside OpenSSL's cipher context.
// Not synchronised: one connection's handler owns it.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qv::tls {

enum class Aead : std::uint8_t { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

// What decryption needs to know of a cipher suite.
struct SuiteInfo {
  Aead aead;
  bool sha384;  // the suite's hash: SHA-384, else SHA-256
  bool tls13;
  std::size_t keyLen() const { return aead == Aead::kAes128Gcm ? 16 : 32; }
  std::size_t hashLen() const { return sha384 ? 48 : 32; }
};

// The suites this decryptor speaks: the TLS 1.3 AEAD suites and the TLS 1.2 (EC)DHE AEAD suites.
std::optional<SuiteInfo> LookupSuite(std::uint16_t suite);

// HKDF-Expand-Label of TLS 1.3 (empty context), `out.size()` bytes.
bool HkdfExpandLabel(bool sha384, std::span<const std::uint8_t> secret, const char* label,
                     std::span<std::uint8_t> out);
// The TLS 1.2 PRF: `out.size()` bytes of P_hash(secret, label + seed).
bool Tls12Prf(bool sha384, std::span<const std::uint8_t> secret, const char* label,
              std::span<const std::uint8_t> seed, std::span<std::uint8_t> out);

class RecordCipher {
 public:
  RecordCipher();
  ~RecordCipher();
  RecordCipher(RecordCipher&&) noexcept;
  RecordCipher& operator=(RecordCipher&&) noexcept;

  // TLS 1.3: keys and IV from a traffic secret (hash-length bytes).
  bool InitTls13(const SuiteInfo& suite, std::span<const std::uint8_t> trafficSecret);
  // TLS 1.3 KeyUpdate: the next traffic secret and its keys.
  bool Update();
  // TLS 1.2: the write key and IV of one direction (IV: 4 bytes of salt for GCM, 12 for ChaCha20).
  bool InitTls12(const SuiteInfo& suite, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv);

  bool Ready() const { return ctx_ != nullptr; }

  // Decrypts one record (its outer type, protocol version and fragment) into `out`. TLS 1.3: `out`
  // is the inner plaintext with the content type and padding still at its end. False when the record
  // fails authentication or is too short.
  bool Decrypt(std::uint8_t type, std::uint16_t version, std::span<const std::uint8_t> fragment,
               std::vector<std::uint8_t>& out);

  void Reset();

 private:
  bool setKey(std::span<const std::uint8_t> key);

  EVP_CIPHER_CTX* ctx_ = nullptr;
  SuiteInfo suite_{};
  std::uint8_t iv_[12]{};
  std::size_t ivLen_ = 0;
  std::uint8_t secret_[48]{};  // TLS 1.3 only: the current traffic secret
  std::uint64_t seq_ = 0;
};

}  // namespace qv::tls
