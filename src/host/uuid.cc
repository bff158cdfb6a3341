/*
 * Draws random bytes from OpenSSL and writes each one as two lower-case hex digits, high nibble
 * first.
 */
#include "host/uuid.h"

#include <openssl/rand.h>

#include <climits>
#include <vector>

#include "base/panic.h"

namespace qv::host {

std::string Rand(std::size_t count) {
  // RAND_bytes takes an int count, so a larger count cannot be passed to it.
  if (count > INT_MAX) ThrowPanic("uuid: byte count too large");
  std::vector<unsigned char> bytes(count);
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    ThrowPanic("uuid: random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * count);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace qv::host
