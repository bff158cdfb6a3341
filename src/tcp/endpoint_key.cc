/*
 * Builds the address parts and keys of connection endpoints so that a watched server's key, made
 * from its address, equals the key taken from the four address words of any segment to or from
 * that endpoint, for IPv4 and IPv6 alike.
 */
#include "tcp/endpoint_key.h"

#include <array>

namespace qv::tcp {

std::uint64_t ipv6hash48(std::span<const std::uint8_t, 16> a) {
  auto b = [](unsigned v) { return static_cast<std::uint64_t>(v & 0xff); };
  return b(a[0] ^ a[6] ^ a[10]) << 40 | b(a[1] ^ a[7] ^ a[11]) << 32 | b(a[2] ^ a[8] ^ a[12]) << 24 |
         b(a[3] ^ a[9] ^ a[13]) << 16 | b(a[4] ^ ((a[6] + a[7]) & 0xff) ^ a[14]) << 8 |
         b(a[5] ^ ((a[8] + a[9]) & 0xff) ^ a[15]);
}

std::uint64_t ipv6AddressPart(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3) {
  std::array<std::uint8_t, 16> a;
  const std::uint32_t w[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 4; ++i) {
    // Byte j of word i is the word's j-th lowest byte, which undoes the little-endian packing and
    // gives the same 16 wire-order bytes that ServerKey hashes.
    for (int j = 0; j < 4; ++j) a[4 * i + j] = static_cast<std::uint8_t>(w[i] >> (8 * j));
  }
  return ipv6hash48(a);
}

std::uint64_t ServerKey(const TcpAddr& addr) {
  if (auto v4 = addr.To4()) {
    std::uint32_t w0 = (*v4)[0] | (*v4)[1] << 8 | (*v4)[2] << 16 | static_cast<std::uint32_t>((*v4)[3]) << 24;
    return endpointKey(w0, addr.port);
  }
  return endpointKey(ipv6hash48(std::span<const std::uint8_t, 16>(addr.ip)), addr.port);
}

}  // namespace qv::tcp
