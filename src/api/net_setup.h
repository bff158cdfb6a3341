#pragma once
// The outbound network set-up of the process: how every HTTP and HTTPS request of the API client
// reaches its server (time limits, trust roots, certificate checking, proxy).
//
// NetSetup runs once at start-up, before any request, and installs the process-wide transport that
// the API client looks up at each request. Everything it installs is read-only afterwards.

#include <chrono>
#include <string>
#include <string_view>

#include "api/conn.h"
#include "base/error.h"

namespace qv::api {

// The fixed time limits of the transport (tests shorten them through testing::SetLimits).
struct NetLimits {
  std::chrono::nanoseconds dial = std::chrono::seconds(30);  // connection set-up
  std::chrono::nanoseconds tls_handshake = std::chrono::seconds(15);
  std::chrono::nanoseconds response_header = std::chrono::seconds(30);  // after the request is written
  std::chrono::nanoseconds idle_conn = std::chrono::seconds(180);       // kept for reuse
  std::chrono::nanoseconds request = std::chrono::seconds(60);          // the whole request

  // TCP keep-alive period: three quarters of the set-up timeout.
  std::chrono::nanoseconds KeepAlive() const { return dial * 3 / 4; }
};

// Installs the process-wide transport for `proxy_uri`:
//   ""                     no proxy;
//   "auto"                 a SOCKS proxy from SOCKS_SERVER / ALL_PROXY / all_proxy (with NO_PROXY), else
//                          the HTTP proxies of HTTPS_PROXY / HTTP_PROXY (and lower-case forms) with
//                          NO_PROXY, chosen per request;
//   "http://..", "https://.."  that HTTP proxy for every request except hosts starting with "169.254.";
//   "socks://..", "socks5://.."  every connection through that SOCKS5 proxy.
// `override_os_certs` trusts the embedded roots instead of the system's; `skip_certs` accepts any
// certificate and host name. Errors: a URL parse error, an error of FromURL, "unknown scheme <scheme>".
Error NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs);

// Opens one TCP connection ("tcp", "tcp4" or "tcp6") to "host:port" within `setup_timeout` (and ctx's
// deadline), with TCP keep-alive every three quarters of `setup_timeout`. `rw_timeout` (0: none) limits
// each later read and write of the returned Conn. A failure is logged at DEBUG level as
// "Dial(<ctx given>, <network>, <addr>, <setup>, <rw>) failed: <error>" and returned.
Result<Conn> Dial(const DialContext* ctx, std::string_view network, std::string_view addr,
                  std::chrono::nanoseconds setup_timeout, std::chrono::nanoseconds rw_timeout);

// The limits in force for the next transport and dial.
NetLimits CurrentLimits();

// The embedded trust roots (PEM), generated at build time from the system's CA bundle.
std::string_view EmbeddedRoots();

// The file of the operating system's trust roots when it is not the built-in default: the one set by
// testing::SetSystemRoots, else $SSL_CERT_FILE, else "" (libcurl's default bundle).
std::string SystemRootsFile();

namespace testing {
// Replaces the limits used by NetSetup, Direct() and the transports built afterwards.
void SetLimits(const NetLimits& limits);
// Makes a PEM file stand for the operating system's trust roots ("" restores the system's).
void SetSystemRoots(std::string pem_file);
// The file set by SetSystemRoots ("" for the system's own roots).
std::string SystemRoots();
}  // namespace testing

}  // namespace qv::api
