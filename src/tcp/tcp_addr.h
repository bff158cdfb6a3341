#pragma once
// TcpAddr: one TCP endpoint as an IP address (4 or 16 bytes) and a port. It is the form in which a
// sniffer receives its watched server endpoints.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::tcp {

struct TcpAddr {
  std::array<std::uint8_t, 16> ip{};  // the first ip_len bytes, in network order
  std::uint8_t ip_len = 0;            // 4 (IPv4) or 16 (IPv6)
  std::uint16_t port = 0;

  // An address from its text ("10.0.0.5", "2001:db8::1"); nothing when the text is no address.
  static std::optional<TcpAddr> FromText(std::string_view ip, std::uint16_t port);

  // The 4-byte form: the address itself when it has 4 bytes, the embedded address of an
  // IPv4-mapped IPv6 address (::ffff:a.b.c.d); nothing otherwise.
  std::optional<std::array<std::uint8_t, 4>> To4() const;

  // "10.0.0.5:9200" or "[2001:db8::1]:9200".
  std::string String() const;

  friend bool operator==(const TcpAddr&, const TcpAddr&) = default;
};

}  // namespace qv::tcp
