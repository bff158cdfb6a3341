#pragma once
// Bind strings: the canonical text of one server endpoint, "10.0.0.5:9200" or "[2001:db8::5]:9200"
// (the address in its standard shortest text, an IPv4 address in IPv6 form written as IPv4, the port
// in decimal), and the operations that turn user text into them, with or without the system's host
// name resolver. Pure functions; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tcp/ip_addr.h"
#include "tcp/tcp_addr.h"

namespace qv::tcp {

// An address, or an address in square brackets: 4 bytes for IPv4 (also when written in IPv6 form),
// 16 for IPv6. Texts of one character or less give nothing.
std::optional<IP> GetIP(std::string_view text);
// The standard text of GetIP's address; empty when there is none.
std::string GetIPStr(std::string_view text);

// The canonical bind string of a literal endpoint, or empty when the text is none:
//   "[addr]:port"; "a.b.c.d:port" (address part longer than 6 characters); "0:port" (gives [::]:port);
//   "addr:with:colons:port" (the last piece is the port: fe80::1:9200 is [fe80::1]:9200).
// Ports are decimal up to 65535; 0 is accepted. Texts shorter than 4 characters are none, except
// the 3-character "0:N".
std::string GetBindStr(std::string_view text);

// The bind string of an address and port.
std::string BindStr(const IP& ip, std::uint16_t port);
std::string BindStr(const TcpAddr& a);

// A text of decimal digits only, up to 65535.
std::optional<std::uint16_t> ParsePort(std::string_view text);

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// "host:port", "[host]:port": nothing when the text holds a blank, ",", "@" or "!", when its last ":"
// is first or last, when the host is empty or holds "[" or "]", or when the port is no decimal up to
// 65535.
std::optional<HostPort> SplitHostAndPort(std::string_view text);

// Looks up the addresses of a host name, as texts, in the resolver's order.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
// The system's resolver (getaddrinfo, any family). Blocks for as long as the lookup takes.
Result<std::vector<std::string>> SystemResolve(const std::string& host);

// The literal endpoint of `text` when there is one; otherwise every valid address of the named host
// with the port, in the resolver's order. A failed lookup or a text without host and port gives an
// empty list.
std::vector<std::string> GetOrResolveBindStr(std::string_view text, const Resolver& resolve = SystemResolve);

// A TCP address from a bind item: a literal endpoint, or "host:port" with the host resolved (the first
// IPv4 address, else the first address). The error says why there is none.
Result<TcpAddr> ResolveTCPAddr(std::string_view text, const Resolver& resolve = SystemResolve);

}  // namespace qv::tcp
