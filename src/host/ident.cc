#include "host/ident.h"

#include <openssl/evp.h>

#include <memory>

#include "base/panic.h"

namespace qv::host {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::uint64_t BigEndian64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

void Md5(std::span<const std::uint8_t> bytes, std::uint8_t (&digest)[16]) {
  // The algorithm is fetched once and one context per thread is reused: an implicit fetch and a fresh
  // context on every call cost more than hashing a typical query text.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  if (md == nullptr || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 16) {
    ThrowPanic("md5: libcrypto digest failed");
  }
}

std::uint64_t IDFromBytes(std::span<const std::uint8_t> bytes) {
  std::uint8_t digest[16];
  Md5(bytes, digest);
  return BigEndian64(digest);
}

std::uint64_t IDFromString(std::string_view text) {
  return IDFromBytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace qv::host
