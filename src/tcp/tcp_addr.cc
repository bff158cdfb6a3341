/*
 * Parses, narrows and prints TcpAddr endpoints with the socket library's inet_pton and inet_ntop.
 * String goes through To4, so an IPv4-mapped IPv6 address prints in the dotted IPv4 form.
 */
#include "tcp/tcp_addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace qv::tcp {

std::optional<TcpAddr> TcpAddr::FromText(std::string_view ip, std::uint16_t port) {
  std::string text(ip);  // inet_pton wants a terminated string
  TcpAddr a;
  a.port = port;
  // IPv4 text is tried first. A match writes only ip[0..3], and the other 12 bytes keep their zero
  // initialiser.
  if (inet_pton(AF_INET, text.c_str(), a.ip.data()) == 1) {
    a.ip_len = 4;
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.ip.data()) == 1) {
    a.ip_len = 16;
    return a;
  }
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 4>> TcpAddr::To4() const {
  std::array<std::uint8_t, 4> out{};
  if (ip_len == 4) {
    std::copy_n(ip.begin(), 4, out.begin());
    return out;
  }
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip_len == 16 && std::memcmp(ip.data(), kMappedPrefix, 12) == 0) {
    std::copy_n(ip.begin() + 12, 4, out.begin());
    return out;
  }
  return std::nullopt;
}

std::string TcpAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (auto v4 = To4()) {
    inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(port);
}

}  // namespace qv::tcp
