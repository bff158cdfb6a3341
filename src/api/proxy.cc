/*
 * Builds the connection makers: a direct maker that wraps Dial with the current set-up timeout,
 * SOCKS5 makers from URLs or proxy environment variables, and PerHost, which routes each
 * destination to a proxy or to the direct maker. FromEnvironment ties these together: it turns the
 * first usable proxy variable into a SOCKS5 maker that dials through Direct(), then wraps it in a
 * PerHost when NO_PROXY rules exist. PerHost parses its rules into networks, addresses, zones and
 * exact names, and checks each destination host against them at dial time.
 */
#include "api/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "api/net_setup.h"
#include "api/socks5.h"

namespace qv::api {
namespace {

// The direct maker: plain connections with the set-up timeout and the read/write limit.
class TimeoutDialer final : public Dialer {
 public:
  // The timeouts are fixed when the maker is built and never change afterwards.
  TimeoutDialer(std::chrono::nanoseconds dial_timeout, std::chrono::nanoseconds rw_timeout)
      : dial_timeout_(dial_timeout), rw_timeout_(rw_timeout) {}

  Result<Conn> Dial(const DialContext* ctx, std::string_view network, std::string_view addr) override {
    return api::Dial(ctx, network, addr, dial_timeout_, rw_timeout_);
  }

 private:
  std::chrono::nanoseconds dial_timeout_;
  std::chrono::nanoseconds rw_timeout_;
};

// Removes blanks at both ends; the unsigned char cast keeps std::isspace defined for bytes above
// 127.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An unset variable and an empty one both give "".
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::shared_ptr<Dialer> Direct() {
  // The limits are read at call time, so a later testing::SetLimits reaches only makers built
  // after it.
  return std::make_shared<TimeoutDialer>(CurrentLimits().dial, std::chrono::nanoseconds::zero());
}

// Only the plain direct maker counts; a PerHost whose bypass is direct is still not direct.
bool IsDirect(const Dialer& dialer) { return dynamic_cast<const TimeoutDialer*>(&dialer) != nullptr; }

std::vector<unsigned char> ParseIP(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return {buf, buf + 4};
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static constexpr unsigned char kV4InV6[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kV4InV6, 12) == 0) return {buf + 12, buf + 16};
    return {buf, buf + 16};
  }
  return {};
}

Result<std::shared_ptr<Dialer>> FromURL(const Url* url, std::shared_ptr<Dialer> forward) {
  Result<std::shared_ptr<Dialer>> r;
  if (url == nullptr || url->Host.empty() || url->Scheme.empty()) {
    r.err = Error::New("proxy: invalid URL");
    return r;
  }
  std::optional<Auth> auth;
  if (url->User) auth = Auth{*url->User, url->Password.value_or("")};
  std::string host = url->Host;
  if (url->Port().empty()) host = JoinHostPort(url->Hostname(), "1080");
  std::string h;
  std::string port;
  if (SplitHostPort(host, h, port)) {
    r.err = Error::New("proxy: invalid Host " + host);
    return r;
  }
  char* end = nullptr;
  const long n = port.empty() ? 0 : std::strtol(port.c_str(), &end, 10);
  // The port must be all digits and in 1..65535, so "0", "70000", "80x" and an empty port are
  // rejected.
  if (port.empty() || *end != '\0' || n < 1 || n > 65535) {
    r.err = Error::New("proxy: invalid port in " + host);
    return r;
  }
  if (url->Scheme == "socks" || url->Scheme == "socks5") {
    // The SOCKS5 maker keeps the host with its port and reaches the proxy through forward.
    r.value = std::make_shared<Socks5>(host, auth, std::move(forward));
    return r;
  }
  r.err = Error::New("proxy: unknown scheme: " + url->Scheme);
  return r;
}

std::shared_ptr<Dialer> FromEnvironment() {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = envValue(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    Result<Url> url = ParseURL(value);
    if (url.err) continue;
    Result<std::shared_ptr<Dialer>> proxy = FromURL(&url.value, Direct());
    // A variable that fails to parse or build is skipped, and the next variable is tried.
    if (proxy.err) continue;
    std::string no_proxy = envValue("NO_PROXY");
    if (no_proxy.empty()) no_proxy = envValue("no_proxy");
    if (no_proxy.empty()) return proxy.value;
    // Destinations matching NO_PROXY go direct, and all others go through the proxy.
    auto per_host = std::make_shared<PerHost>(proxy.value, Direct());
    per_host->AddFromString(no_proxy);
    return per_host;
  }
  return Direct();
}

void PerHost::AddFromString(std::string_view text) {
  // Using <= lets the text after the last comma be read; empty entries, as in "a,,b" or a trailing
  // comma, are skipped.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (!entry.empty()) {
      if (entry.find('/') != std::string_view::npos) {
        const std::size_t slash = entry.find('/');
        std::vector<unsigned char> ip = ParseIP(entry.substr(0, slash));
        const std::string bits(entry.substr(slash + 1));
        char* end = nullptr;
        const long prefix = bits.empty() ? -1 : std::strtol(bits.c_str(), &end, 10);
        // The address part must be written in its family's own form ("10.0.0.0/8", "fd00::/8").
        const bool v4_text = entry.substr(0, slash).find(':') == std::string_view::npos;
        if (!ip.empty() && *end == '\0' && prefix >= 0 && (ip.size() == 4) == v4_text &&
            prefix <= static_cast<long>(ip.size() * 8)) {
          for (std::size_t i = 0; i < ip.size(); ++i) {
            const long keep = std::max(0L, std::min(8L, prefix - static_cast<long>(i) * 8));
            ip[i] &= static_cast<unsigned char>(0xff00 >> keep);
          }
          bypass_networks_.push_back(Network{std::move(ip), static_cast<int>(prefix)});
        }
      } else if (std::vector<unsigned char> ip = ParseIP(entry); !ip.empty()) {
        bypass_ips_.push_back(std::move(ip));
      } else if (entry.substr(0, 2) == "*.") {
        // "*.example.com." becomes ".example.com", so every stored zone starts with a dot and has
        // no trailing one.
        std::string zone(entry.substr(1));
        if (!zone.empty() && zone.back() == '.') zone.pop_back();
        if (zone.empty() || zone[0] != '.') zone.insert(zone.begin(), '.');
        bypass_zones_.push_back(std::move(zone));
      } else {
        // entry is not empty here, so back() is always valid.
        if (entry.back() == '.') entry.remove_suffix(1);
        bypass_hosts_.emplace_back(entry);
      }
    }
  }
}

bool PerHost::Bypassed(std::string_view host) const {
  // An IP host is checked only against networks and addresses, never against names; host names are
  // not resolved.
  if (std::vector<unsigned char> ip = ParseIP(host); !ip.empty()) {
    for (const Network& net : bypass_networks_) {
      if (net.addr.size() != ip.size()) continue;
      bool inside = true;
      for (std::size_t i = 0; i < ip.size() && inside; ++i) {
        const long keep =
            std::max(0L, std::min(8L, static_cast<long>(net.prefix) - static_cast<long>(i) * 8));
        // The host byte is masked the same way as the stored address, so the masked bytes compare
        // equal inside the network.
        inside = (ip[i] & static_cast<unsigned char>(0xff00 >> keep)) == net.addr[i];
      }
      if (inside) return true;
    }
    for (const auto& b : bypass_ips_) {
      if (b == ip) return true;
    }
    return false;
  }
  for (const std::string& zone : bypass_zones_) {
    // The zone ".example.com" matches "a.example.com" and "example.com" but not "badexample.com".
    if (endsWith(host, zone) || host == std::string_view(zone).substr(1)) return true;
  }
  for (const std::string& h : bypass_hosts_) {
    // Names are compared exactly, so case must match.
    if (host == h) return true;
  }
  return false;
}

Result<Conn> PerHost::Dial(const DialContext* ctx, std::string_view network, std::string_view addr) {
  std::string host;
  std::string port;
  if (Error err = SplitHostPort(addr, host, port)) {
    Result<Conn> r;
    r.err = err;
    return r;
  }
  // The decision uses the host alone, and the full addr with its port goes to the chosen maker.
  return (Bypassed(host) ? bypass_ : def_)->Dial(ctx, network, addr);
}

}  // namespace qv::api
