/*
 * Parses endpoint text into an address and port and writes the canonical bind string with BindStr.
 * GetBindStr accepts literal endpoints only; GetOrResolveBindStr and ResolveTCPAddr try it first
 * and otherwise split off the port and hand the host to the injected resolver, which SystemResolve
 * implements with getaddrinfo. Every bind string returned comes out of BindStr, so its form does
 * not depend on how the input was written.
 */
#include "tcp/bind_string.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "tcp/text_fields.h"

namespace qv::tcp {

std::optional<IP> GetIP(std::string_view text) {
  if (text.size() <= 1) return std::nullopt;
  // Brackets are stripped only when they enclose the whole text; "[::1" goes on to IP::Parse as it
  // stands.
  if (text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return IP::Parse(text);
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? ip->String() : std::string();
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v stays small: "65536" fails at its last digit, while leading
    // zeros pass ("00080" is 80).
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::string BindStr(const IP& ip, std::uint16_t port) {
  // IPv6 text holds colons of its own, so it needs brackets to mark where the port starts.
  if (ip.Is4()) return ip.String() + ":" + std::to_string(port);
  return "[" + ip.String() + "]:" + std::to_string(port);
}

std::string BindStr(const TcpAddr& a) { return BindStr(IP::Of(a), a.port); }

std::string GetBindStr(std::string_view text) {
  // At exactly 3 characters only "0:" and one more character passes; the "0" branch below then
  // needs that character to be a digit.
  if (text.size() < 3 || (text.size() == 3 && text.substr(0, 2) != "0:")) return {};
  std::optional<IP> ip;
  std::optional<std::uint16_t> port;
  if (text.front() == '[') {
    auto pieces = Split(text.substr(1), "]:");
    if (pieces.size() != 2 || pieces[0].size() <= 1) return {};
    ip = GetIP(pieces[0]);
    port = ParsePort(pieces[1]);
  } else {
    auto pieces = Split(text, ":");
    if (pieces.size() == 2 && pieces[0].size() > 6) {
      ip = GetIP(pieces[0]);
      port = ParsePort(pieces[1]);
    } else if (pieces.size() == 2 && pieces[0] == "0") {
      ip = IP::Parse("::");
      port = ParsePort(pieces[1]);
    } else if (pieces.size() > 2) {
      // With several colons the last one separates the port: "fe80::1:9200" splits into "fe80::1"
      // and "9200".
      const std::size_t last = text.rfind(':');
      ip = GetIP(text.substr(0, last));
      port = ParsePort(text.substr(last + 1));
    }
  }
  if (!ip || !port) return {};
  return BindStr(*ip, *port);
}

std::optional<HostPort> SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" \t,@!") != std::string_view::npos) return std::nullopt;
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == text.size() - 1) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // Each end is stripped on its own, so "[h:80" and "h]:80" both give host h.
  if (text.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  auto port = ParsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostPort{std::string(host), *port};
}

Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return {{}, Error::New("lookup " + host + ": " + gai_strerror(rc))};
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::optional<IP> ip;
    // Entries of families other than IPv4 and IPv6 give no text.
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip = IP::FromBytes(reinterpret_cast<const std::uint8_t*>(&sa->sin_addr), 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip = IP::FromBytes(reinterpret_cast<const std::uint8_t*>(&sa->sin6_addr), 16);
    }
    if (ip) out.push_back(ip->String());
  }
  return {std::move(out), {}};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text, const Resolver& resolve) {
  if (std::string literal = GetBindStr(text); !literal.empty()) return {literal};
  auto hp = SplitHostAndPort(text);
  if (!hp) return {};
  auto addrs = resolve(hp->host);
  if (!addrs.ok()) return {};
  std::vector<std::string> out;
  for (const std::string& a : addrs.value) {
    // Resolver texts that do not parse are dropped without failing the whole list.
    if (auto ip = GetIP(a)) out.push_back(BindStr(*ip, hp->port));
  }
  return out;
}

Result<TcpAddr> ResolveTCPAddr(std::string_view text, const Resolver& resolve) {
  if (std::string literal = GetBindStr(text); !literal.empty()) {
    // A canonical bind string splits cleanly into its address and port.
    const std::size_t colon = literal.rfind(':');
    auto ip = GetIP(std::string_view(literal).substr(0, colon));
    auto port = ParsePort(std::string_view(literal).substr(colon + 1));
    return {ip->WithPort(*port), {}};
  }
  // Errors quote the input as written, e.g. "address db:x: invalid port".
  const std::string quoted = "address " + std::string(text) + ": ";
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {{}, Error::New(quoted + "missing port in address")};
  auto port = ParsePort(text.substr(colon + 1));
  if (!port) return {{}, Error::New(quoted + "invalid port")};
  std::string_view host = text.substr(0, colon);
  // Only a matched pair is removed; "[db]:80", which GetBindStr refused, gives host db.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return {{}, Error::New(quoted + "missing host")};
  if (auto ip = IP::Parse(host)) return {ip->WithPort(*port), {}};
  auto addrs = resolve(std::string(host));
  if (!addrs.ok()) return {{}, addrs.err};
  std::optional<IP> first;
  for (const std::string& a : addrs.value) {
    auto ip = IP::Parse(a);
    if (!ip) continue;
    if (ip->Is4()) return {ip->WithPort(*port), {}};
    if (!first) first = ip;
  }
  // Reached when the lookup succeeded but none of its texts parsed, an empty list included.
  if (!first) return {{}, Error::New("lookup " + std::string(host) + ": no such host")};
  return {first->WithPort(*port), {}};
}

}  // namespace qv::tcp
