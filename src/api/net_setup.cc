/*
 * Sets up the process's outbound connections: it dials TCP connections with per-address time
 * shares and keep-alive, finds the trust-root bundle, and builds and installs the default
 * transport from a proxy URI. Dial goes through dialOnce, which resolves the host, tries each
 * address in turn and keeps the first error. NetSetup reads the current limits and the roots file,
 * picks a proxy mode, optionally adds the embedded roots, and then installs the transport. The
 * limits and the test roots file are shared process-wide state, and each read or write of them
 * holds g_limits_mu.
 */
#include "api/net_setup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "api/proxy.h"
#include "api/socket_text.h"
#include "api/transport.h"
#include "api/url.h"
#include "base/duration.h"
#include "base/panic.h"
#include "log/log.h"

// Generated at build time from the system's CA bundle.
extern const char kQvEmbeddedRootsPem[];
// The embedded bundle is not NUL-terminated for this code, so its size is always taken from this
// constant.
extern const std::size_t kQvEmbeddedRootsPemSize;

namespace qv::api {
namespace {

using Clock = std::chrono::steady_clock;

// A single mutex guards both globals below, so a limits read never sees a half-written NetLimits.
std::mutex g_limits_mu;
NetLimits g_limits;          // guarded by g_limits_mu
std::string g_system_roots;  // guarded by g_limits_mu

// Counts the certificates of a PEM text.
int countCertificates(std::string_view pem) {
  // On a BIO or parse failure the count is 0, which loadEmbeddedRoots treats as an invalid bundle.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  int count = 0;
  if (infos != nullptr) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      // Only entries holding a certificate count, so a bundle with only keys or CRLs gives 0.
      if (sk_X509_INFO_value(infos, i)->x509 != nullptr) ++count;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  BIO_free(bio);
  return count;
}

// The embedded roots, checked once per process.
std::string_view loadEmbeddedRoots() {
  static std::mutex mu;
  static bool loaded = false;  // guarded by mu
  std::lock_guard lock(mu);
  if (!loaded) {
    // If this throws, loaded stays false and the next call checks again; after one success the
    // check is skipped for the rest of the process.
    if (countCertificates(EmbeddedRoots()) == 0) throw qv::Panic("invalid PEM");
    loaded = true;
  }
  return EmbeddedRoots();
}

Result<Conn> dialOnce(const DialContext* ctx, std::string_view network, std::string_view addr,
                      std::chrono::nanoseconds setup_timeout, std::chrono::nanoseconds rw_timeout) {
  Result<Conn> r;
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    // An unknown network fails before any lookup or socket is made.
    r.err = Errorf("dial %s: unknown network %s", network, network);
    return r;
  }
  std::string host;
  std::string port;
  if (Error err = SplitHostPort(addr, host, port)) {
    r.err = Errorf("dial %s: %s", network, err.Message());
    return r;
  }
  std::optional<Clock::time_point> deadline;
  if (setup_timeout.count() > 0) deadline = Clock::now() + setup_timeout;
  // The earlier of the two deadlines wins, and ctx's deadline alone applies when setup_timeout is
  // 0.
  if (ctx != nullptr && (!deadline || ctx->deadline < *deadline)) deadline = ctx->deadline;

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0) {
    const std::string why = gai == EAI_NONAME || gai == EAI_NODATA ? "no such host" : ::gai_strerror(gai);
    r.err = Errorf("dial %s: lookup %s: %s", network, host, why);
    return r;
  }
  std::vector<const addrinfo*> addrs;
  // The addresses are copied as pointers into found, so found must stay allocated until the loop
  // ends.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) addrs.push_back(a);

  Error first;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    const addrinfo* a = addrs[i];
    // Each remaining address gets its share of the time left, but not less than 2 s when there is that.
    std::optional<Clock::time_point> until = deadline;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      // Example: 10 s left with 3 addresses to go gives 3.3 s each; 3 s left gives 1 s, raised to
      // 2 s; 1 s left keeps 1 s.
      auto share = left / static_cast<long>(addrs.size() - i);
      if (share < std::chrono::seconds(2)) share = std::min<Clock::duration>(left, std::chrono::seconds(2));
      until = Clock::now() + share;
    }
    Conn conn(::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    std::string target = "?";
    {
      char h[NI_MAXHOST];
      char s[NI_MAXSERV];
      // The numeric "host:port" is used only in error texts, and is "?" when it can't be
      // formatted.
      if (::getnameinfo(a->ai_addr, a->ai_addrlen, h, sizeof h, s, sizeof s,
                        NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        target = JoinHostPort(h, s);
      }
    }
    Error err;
    if (!conn.Valid()) {
      err = Errorf("dial %s %s: socket: %s", network, target, ErrnoText(errno));
    } else if (::connect(conn.Fd(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      err = Errorf("dial %s %s: connect: %s", network, target, ErrnoText(errno));
    } else if (Error wait = WaitFd(conn.Fd(), POLLOUT, until)) {
      err = Errorf("dial %s %s: %s", network, target, wait.Message());
    } else {
      // Writability alone doesn't mean success; SO_ERROR gives the real outcome of the connect.
      int so_error = 0;
      socklen_t len = sizeof so_error;
      ::getsockopt(conn.Fd(), SOL_SOCKET, SO_ERROR, &so_error, &len);
      if (so_error != 0) err = Errorf("dial %s %s: connect: %s", network, target, ErrnoText(so_error));
    }
    if (err) {
      if (!first) first = err;
      // Once the overall deadline has passed, the remaining addresses are skipped; otherwise the
      // next one is tried.
      if (deadline && Clock::now() >= *deadline) break;
      continue;
    }
    // The value is rounded up to whole seconds: a 30 s set-up timeout gives 22.5 s, which becomes
    // 23 s, used as both idle time and probe interval.
    const auto keep_alive = std::chrono::ceil<std::chrono::seconds>(setup_timeout * 3 / 4);
    if (keep_alive.count() > 0) {
      const int on = 1;
      const int secs = static_cast<int>(keep_alive.count());
      ::setsockopt(conn.Fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      ::setsockopt(conn.Fd(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(conn.Fd(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    conn.SetIoTimeout(rw_timeout);
    r.value = std::move(conn);
    ::freeaddrinfo(found);
    return r;
  }
  ::freeaddrinfo(found);
  // The first failure is reported, because later attempts may only show the deadline running out;
  // "no address" covers an empty lookup result.
  r.err = first ? first : Errorf("dial %s %s: no address", network, addr);
  return r;
}

}  // namespace

// This returns a copy, so callers keep the limits in force at the time of the call.
NetLimits CurrentLimits() {
  std::lock_guard lock(g_limits_mu);
  return g_limits;
}

std::string_view EmbeddedRoots() { return {kQvEmbeddedRootsPem, kQvEmbeddedRootsPemSize}; }

namespace testing {
void SetLimits(const NetLimits& limits) {
  std::lock_guard lock(g_limits_mu);
  g_limits = limits;
}
void SetSystemRoots(std::string pem_file) {
  std::lock_guard lock(g_limits_mu);
  g_system_roots = std::move(pem_file);
}
std::string SystemRoots() {
  std::lock_guard lock(g_limits_mu);
  return g_system_roots;
}
}  // namespace testing

std::string SystemRootsFile() {
  // A roots file set in a test takes precedence over the environment.
  if (std::string file = testing::SystemRoots(); !file.empty()) return file;
  // The operating system's way to name another bundle of trust roots, as OpenSSL reads it.
  const char* env = std::getenv("SSL_CERT_FILE");
  return env != nullptr ? env : "";
}

Result<Conn> Dial(const DialContext* ctx, std::string_view network, std::string_view addr,
                  std::chrono::nanoseconds setup_timeout, std::chrono::nanoseconds rw_timeout) {
  // The work is in dialOnce so that every failure path gets logged here once.
  Result<Conn> r = dialOnce(ctx, network, addr, setup_timeout, rw_timeout);
  if (r.err) {
    QV_DEBUGF("Dial(%t, %s, %s, %s, %s) failed: %s", ctx != nullptr, network, addr,
              FormatDuration(setup_timeout), FormatDuration(rw_timeout), r.err.Message());
  }
  return r;
}

Error NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs) {
  Transport::Settings s;
  s.limits = CurrentLimits();
  s.skip_verify = skip_certs;
  s.ca_file = SystemRootsFile();
  // With no SOCKS variable set, FromEnvironment gives the direct maker, and the HTTP proxy
  // variables are then chosen per request.
  if (proxy_uri == "auto") {
    std::shared_ptr<Dialer> env = FromEnvironment();
    if (IsDirect(*env)) {
      s.mode = Transport::ProxyMode::kEnvHttp;
    } else {
      s.mode = Transport::ProxyMode::kDialer;
      s.dialer = std::move(env);
    }
  } else if (!proxy_uri.empty()) {
    Result<Url> url = ParseURL(proxy_uri);
    // A URI that doesn't parse stops set-up before any transport is installed.
    if (url.err) return url.err;
    if (url.value.Scheme == "http" || url.value.Scheme == "https") {
      s.mode = Transport::ProxyMode::kHttpProxy;
      s.http_proxy_url = std::string(proxy_uri);
    } else if (url.value.Scheme == "socks" || url.value.Scheme == "socks5") {
      Result<std::shared_ptr<Dialer>> socks = FromURL(&url.value, Direct());
      if (socks.err) return socks.err;
      s.mode = Transport::ProxyMode::kDialer;
      s.dialer = std::move(socks.value);
    } else {
      return Error::New("unknown scheme " + url.value.Scheme);
    }
  }
  // Passing the embedded roots runs their once-per-process PEM check, which panics on an empty
  // bundle.
  if (override_os_certs) s.ca_pem = loadEmbeddedRoots();
  // The new transport replaces the default one only after every error check has passed.
  SetDefaultTransport(std::make_shared<Transport>(std::move(s)));
  return {};
}

}  // namespace qv::api
