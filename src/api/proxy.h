#pragma once
// Connection makers: the direct one, SOCKS5 proxies from URLs and the environment, and PerHost, which
// picks the direct maker or a proxy by destination. Makers are read-only once built and may be used by
// any number of threads at once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/conn.h"
#include "api/url.h"
#include "base/error.h"

namespace qv::api {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Opens a connection to `addr` ("host:port") over `network`; `ctx` may be null.
  virtual Result<Conn> Dial(const DialContext* ctx, std::string_view network, std::string_view addr) = 0;
};

// Credentials of a proxy, from the user information of its URL.
struct Auth {
  std::string User;
  std::string Password;
};

// The direct connection maker: Dial of net_setup.h with the set-up timeout of the current limits and
// no read/write limit.
std::shared_ptr<Dialer> Direct();
bool IsDirect(const Dialer& dialer);

// A maker for the proxy named by `url`, reached through `forward`. Schemes "socks" and "socks5" only.
// Errors: "proxy: invalid URL", "proxy: invalid Host <host>", "proxy: invalid port in <host>",
// "proxy: unknown scheme: <scheme>".
Result<std::shared_ptr<Dialer>> FromURL(const Url* url, std::shared_ptr<Dialer> forward);

// The maker that SOCKS_SERVER, ALL_PROXY or all_proxy ask for (the first that yields one; a value
// without "://" is taken as "socks://<value>"), wrapped with NO_PROXY (or no_proxy) bypass rules; or
// Direct(). Bad values are skipped silently.
std::shared_ptr<Dialer> FromEnvironment();

// Picks `bypass` for destinations matching its rules and `def` for all others.
class PerHost final : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}

  // Adds comma-separated rules: "10.0.0.0/8" (network), "10.1.2.3" (address), "*.example.com" (the zone
  // and the name "example.com" itself), "db" (exact host name; a trailing "." is dropped). Blanks around
  // entries are trimmed; invalid networks are ignored. Only while the maker is being built.
  void AddFromString(std::string_view text);

  Result<Conn> Dial(const DialContext* ctx, std::string_view network, std::string_view addr) override;

  // Whether `host` (no port) goes to `bypass`.
  bool Bypassed(std::string_view host) const;

 private:
  struct Network {
    std::vector<unsigned char> addr;  // 4 or 16 bytes, masked
    int prefix = 0;
  };

  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<Network> bypass_networks_;
  std::vector<std::vector<unsigned char>> bypass_ips_;
  std::vector<std::string> bypass_zones_;  // each starting with "."
  std::vector<std::string> bypass_hosts_;
};

// The bytes of an IPv4 (4) or IPv6 (16) address text; empty when `text` is no IP address. An IPv4 address
// written in IPv6 form ("::ffff:10.1.2.3") gives its 4 bytes.
std::vector<unsigned char> ParseIP(std::string_view text);

}  // namespace qv::api
