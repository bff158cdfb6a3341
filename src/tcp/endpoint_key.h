#pragma once
// Connection keys: a 64-bit value naming one end of a TCP connection, (address part << 16) | port.
// The address part of IPv4 is the record's address word 0; of IPv6 a 48-bit hash of the 16 bytes.
// Keys are plain values so that the per-segment lookup allocates nothing.

#include <cstdint>
#include <span>

#include "capture/tcp_packet.h"
#include "tcp/tcp_addr.h"

namespace qv::tcp {

using tcpConnectionKey = std::uint64_t;

inline constexpr std::uint64_t endpointKey(std::uint64_t addr_part, std::uint16_t port) {
  return (addr_part << 16) | port;
}

// The 48-bit address part of an IPv6 address (16 bytes in wire order).
std::uint64_t ipv6hash48(std::span<const std::uint8_t, 16> a);

// The address part of an IPv6 address held as four record words (wire bytes packed little-endian).
std::uint64_t ipv6AddressPart(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3);

// The address part of an address held as four record words. Inline: it runs twice per frame.
inline std::uint64_t addressPart(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3,
                                 bool is_ipv4) {
  return is_ipv4 ? w0 : ipv6AddressPart(w0, w1, w2, w3);
}

inline std::uint64_t SrcKey(const capture::TcpPacket& p) {
  return endpointKey(addressPart(p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3, p.IsIPv4), p.Source);
}
inline std::uint64_t DstKey(const capture::TcpPacket& p) {
  return endpointKey(addressPart(p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3, p.IsIPv4), p.Dest);
}

// The key of a watched server endpoint: an address with a 4-byte form gives the IPv4 key of that
// form, any other the IPv6 key.
std::uint64_t ServerKey(const TcpAddr& a);

}  // namespace qv::tcp
