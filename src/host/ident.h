#pragma once
// Identifiers hashed from content: the first eight bytes, big-endian, of the MD5 digest.

#include <cstdint>
#include <span>
#include <string_view>

namespace qv::host {

// 0 is never produced on purpose; callers use it for "no id". Any thread; no allocation after the
// first call on a thread.
std::uint64_t IDFromString(std::string_view text);
std::uint64_t IDFromBytes(std::span<const std::uint8_t> bytes);

// The 16-byte MD5 digest of `bytes` (OpenSSL libcrypto).
void Md5(std::span<const std::uint8_t> bytes, std::uint8_t (&digest)[16]);

}  // namespace qv::host
