/*
 * Turns raw bytes and text into IP values, prints them and classifies them. Parse hands
 * inet_pton's output to FromBytes, which folds the ::ffff:0:0/96 mapped form down to four bytes,
 * so every constructor stores such addresses as IPv4. String prints IPv6 by hand, and the Is*
 * tests look only at the first len bytes.
 */
#include "tcp/ip_addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qv::tcp {

namespace {
// The twelve-byte prefix of IPv4-mapped IPv6 addresses (::ffff:a.b.c.d).
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

std::optional<IP> IP::FromBytes(const std::uint8_t* data, std::size_t n) {
  IP ip;
  if (n == 4) {
    std::copy_n(data, 4, ip.bytes.begin());
    ip.len = 4;
  } else if (n == 16 && std::memcmp(data, kMappedPrefix, 12) == 0) {
    std::copy_n(data + 12, 4, ip.bytes.begin());
    ip.len = 4;
  } else if (n == 16) {
    std::copy_n(data, 16, ip.bytes.begin());
    ip.len = 16;
  } else {
    return std::nullopt;
  }
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);  // inet_pton wants a terminated string
  std::uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return FromBytes(buf, 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return FromBytes(buf, 16);
  return std::nullopt;
}

IP IP::Of(const TcpAddr& a) {
  auto ip = FromBytes(a.ip.data(), a.ip_len);
  // A length other than 4 or 16 gives the empty IP (len 0), which String prints as <nil>.
  return ip ? *ip : IP{};
}

std::string IP::String() const {
  if (len == 4) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
  }
  if (len != 16) return "<nil>";
  // Written here rather than by inet_ntop, which prints some addresses with an embedded IPv4 tail
  // ("::1.2.3.4"); the bind strings use plain hexadecimal groups.
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // Finds the longest run of zero groups. The strict > keeps the first run on a tie, and a run of
  // one is not compressed, so 1:0:2:3:4:5:6:7 keeps its single 0.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  char hex[8];
  // Example 2001:db8:0:0:0:0:0:5: best is 2 with length 5, so the loop prints 2001:db8, then ::,
  // and jumps to group 7. It prints 5 without a colon because out ends in ':', giving 2001:db8::5.
  // An all-zero address gives ::.
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(hex, sizeof hex, "%x", g[i]);
    out += hex;
  }
  return out;
}

bool IP::IsUnspecified() const {
  return len != 0 && std::all_of(bytes.begin(), bytes.begin() + len, [](std::uint8_t b) { return b == 0; });
}

bool IP::IsLoopback() const {
  if (len == 4) return bytes[0] == 127;
  if (len != 16) return false;
  return std::all_of(bytes.begin(), bytes.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
         bytes[15] == 1;
}

bool IP::IsGlobalUnicast() const {
  if (len == 4) {
    const bool broadcast = bytes[0] == 255 && bytes[1] == 255 && bytes[2] == 255 && bytes[3] == 255;
    const bool multicast = (bytes[0] & 0xf0) == 0xe0;
    const bool link_local = bytes[0] == 169 && bytes[1] == 254;
    return !broadcast && !multicast && !link_local && !IsUnspecified() && !IsLoopback();
  }
  if (len != 16) return false;
  const bool multicast = bytes[0] == 0xff;
  const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
  return !multicast && !link_local && !IsUnspecified() && !IsLoopback();
}

TcpAddr IP::WithPort(std::uint16_t port) const {
  TcpAddr a;
  std::copy_n(bytes.begin(), len, a.ip.begin());
  a.ip_len = len;
  a.port = port;
  return a;
}

}  // namespace qv::tcp
