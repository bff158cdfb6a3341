#pragma once
// IP: an IPv4 or IPv6 address without a port, with its standard text form and the classification
// the binding code needs (unspecified, loopback, global unicast). An IPv4 address written in IPv6
// form (::ffff:a.b.c.d) is held as IPv4. A plain value; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tcp/tcp_addr.h"

namespace qv::tcp {

struct IP {
  std::array<std::uint8_t, 16> bytes{};  // the first len bytes, network order
  std::uint8_t len = 0;                  // 4 or 16

  // "10.0.0.5", "2001:db8::5", "::ffff:10.0.0.5" (held as 10.0.0.5); nothing for any other text
  // (no zone, no brackets, no leading zeros in IPv4 parts).
  static std::optional<IP> Parse(std::string_view text);
  // From 4 or 16 network-order bytes; nothing for another length. Mapped IPv4 becomes IPv4.
  static std::optional<IP> FromBytes(const std::uint8_t* data, std::size_t n);
  // The address part of a TCP address.
  static IP Of(const TcpAddr& a);

  bool Is4() const { return len == 4; }
  // Dotted IPv4; IPv6 in lower case with the longest run of two or more zero groups compressed
  // (the first such run on a tie).
  std::string String() const;

  bool IsUnspecified() const;  // 0.0.0.0 or ::
  bool IsLoopback() const;     // 127.0.0.0/8 or ::1
  // Not unspecified, loopback, multicast, link-local unicast or 255.255.255.255.
  bool IsGlobalUnicast() const;

  TcpAddr WithPort(std::uint16_t port) const;

  friend bool operator==(const IP&, const IP&) = default;
};

}  // namespace qv::tcp
