/*
 * Implements the three aggregator links behind NewClient. The UDP client resolves host:port once,
 * binds an ephemeral local port and sends each buffer as one datagram. The unix client connects
 * lazily under one mutex, bounds connects and sends by a one-second send time-out, and backs off
 * after a stall. The dummy client appends writes to a process-wide record guarded by g_dummyMu.
 * NewClient checks the dummy address first, then dispatches on the network.
 */
#include "telemetry/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "base/format.h"

namespace qv::telemetry {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// ---- udpclient

// "host:port" or "[host]:port" split as the resolver needs it.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  // Every failure names the whole address: "host" alone gives "address host: missing port in
  // address".
  auto fail = [&](const char* why) {
    return Result<std::pair<std::string, std::string>>{{},
                                                       Error::New(Sprintf("address %s: %s", address, why))};
  };
  std::string_view host;
  std::string_view port;
  // Bracketed form for IPv6 literals: "[::1]:8125" gives host "::1" and port "8125". A ']' not
  // followed by ':' is reported as a missing port.
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return fail("missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // The last colon splits host from port. A colon left in the host is refused, so "::1:80" fails
    // with "too many colons in address".
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  // "host:" leaves the port empty and fails here, while an empty host such as ":8125" is accepted.
  if (port.empty()) return fail("missing port in address");
  return {{std::string(host), std::string(port)}, {}};
}

std::string hostPortText(const sockaddr_storage& sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return Sprintf("%s:%d", text, ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
  inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  return Sprintf("[%s]:%d", text, ntohs(in6.sin6_port));
}

// Owns one datagram socket with a destination fixed at creation, so each Write is one sendto of
// the whole buffer. Reset has no connection to drop and does nothing.
class udpclient final : public Client {
 public:
  udpclient(int fd, const sockaddr_storage& dst, socklen_t dstLen)
      : fd_(fd), dst_(dst), dstLen_(dstLen), addr_(hostPortText(dst)) {}
  ~udpclient() override { Close(); }

  std::string Addr() const override { return addr_; }
  // Sets the descriptor to -1 after closing, so the destructor's Close after an explicit one
  // closes nothing twice.
  Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return {};
  }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<std::size_t> Write(std::span<const std::uint8_t> buf) override {
    if (fd_ < 0) return {0, Error::New(Sprintf("write udp %s: use of closed network connection", addr_))};
    for (;;) {
      // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE. EINTR retries; any other errno is
      // returned with 0 bytes sent.
      ssize_t n = ::sendto(fd_, buf.data(), buf.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&dst_), dstLen_);
      if (n >= 0) return {static_cast<std::size_t>(n), {}};
      if (errno != EINTR) return {0, Error::New(Sprintf("write udp %s: %s", addr_, errnoText(errno)))};
    }
  }

 private:
  int fd_;
  sockaddr_storage dst_;
  socklen_t dstLen_;
  std::string addr_;
};

Result<std::unique_ptr<Client>> newUdpClient(std::string_view network, std::string_view address) {
  using R = Result<std::unique_ptr<Client>>;
  auto split = splitHostPort(address);
  if (!split.ok()) return {nullptr, split.err};
  const auto& [host, port] = split.value;

  addrinfo hints{};
  // "udp4" and "udp6" restrict the lookup to one family, while "udp" accepts either.
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // An empty host passes nullptr. Without AI_PASSIVE, the resolver then returns the loopback
  // address for the port.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return R{nullptr, Error::New(Sprintf("lookup %s port %s: %s", host, port, ::gai_strerror(rc)))};
  }
  // An IPv4 address is preferred when the name has both kinds.
  const addrinfo* pick = found;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  // The chosen address is copied out before freeaddrinfo releases the list it points into.
  sockaddr_storage dst{};
  std::memcpy(&dst, pick->ai_addr, pick->ai_addrlen);
  const socklen_t dstLen = pick->ai_addrlen;
  const int family = pick->ai_family;
  ::freeaddrinfo(found);

  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return R{nullptr, Error::New(Sprintf("listen %s :0: socket: %s", network, errnoText(errno)))};
  sockaddr_storage local{};
  // A zero-filled sockaddr of the family, meaning wildcard address and port 0, lets the kernel
  // pick the local address and an ephemeral port.
  local.ss_family = static_cast<sa_family_t>(family);
  const socklen_t localLen = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), localLen) != 0) {
    int err = errno;
    ::close(fd);
    return R{nullptr, Error::New(Sprintf("listen %s :0: bind: %s", network, errnoText(err)))};
  }
  return R{std::make_unique<udpclient>(fd, dst, dstLen), {}};
}

// ---- unixclient

// An aggregator that stops accepting or reading must not hold the sender: a connection attempt and
// each send wait at most this long, and after such a stall the client makes no new attempt for as
// long, failing writes at once, so that the samples queue keeps moving.
constexpr std::chrono::seconds kUnixStallLimit{1};

// A lazily connected stream link. conn_ is opened at the first write and again after every failure
// or Reset, and all state sits behind mux_ so any thread may call it. Once Close empties dst_,
// every later write fails as closed.
class unixclient final : public Client {
 public:
  explicit unixclient(std::string path) : dst_(std::move(path)) {}
  ~unixclient() override { Close(); }

  std::string Addr() const override {
    std::lock_guard lock(mux_);
    // After Close the destination is gone, so log lines show "<nil>".
    return dst_ ? *dst_ : "<nil>";
  }
  Error Close() override {
    std::lock_guard lock(mux_);
    closeConnLocked();
    dst_.reset();
    return {};
  }
  bool IsPacketOriented() const override { return false; }
  void Reset() override {
    std::lock_guard lock(mux_);
    closeConnLocked();
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> buf) override {
    std::lock_guard lock(mux_);
    if (conn_ < 0) {
      if (!dst_) return {0, Error::New("UnixClient.Write: closed")};
      // Inside the back-off window set after a stall, writes fail at once without trying to
      // connect.
      if (std::chrono::steady_clock::now() < retryAfter_) {
        return {0, Error::New("UnixClient.Write: cannot connect: the last attempt stalled")};
      }
      bool stalled = false;
      conn_ = connectTo(*dst_, stalled);
      // Only a time-out sets the back-off. A refused connect, for example with no listener, is
      // tried again at the very next write.
      if (stalled) retryAfter_ = std::chrono::steady_clock::now() + kUnixStallLimit;
      if (conn_ < 0) return {0, Error::New("UnixClient.Write: cannot connect")};
    }
    std::size_t sent = 0;
    // Loops over partial sends until the whole buffer is out. An empty buffer sends nothing and
    // only leaves a connection open, which is what a probe checks.
    while (sent < buf.size()) {
      ssize_t n = ::send(conn_, buf.data() + sent, buf.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        // EAGAIN here means the one-second SO_SNDTIMEO ran out while the peer was not reading.
        Error err = (e == EAGAIN || e == EWOULDBLOCK)
                        ? Error::New(Sprintf("write unix ->%s: the aggregator took nothing for %v", *dst_,
                                             kUnixStallLimit))
                        : Error::New(Sprintf("write unix ->%s: %s", *dst_, errnoText(e)));
        if (e == EAGAIN || e == EWOULDBLOCK) retryAfter_ = std::chrono::steady_clock::now() + kUnixStallLimit;
        closeConnLocked();
        // The bytes already sent are reported with the error. The connection is dropped so the
        // next write reconnects.
        return {sent, err};
      }
      if (n == 0) {
        closeConnLocked();
        return {sent, Error::New(Sprintf("UnixClient.Write: Write returned with nr=%d for write len=%d", sent,
                                         buf.size()))};
      }
      sent += static_cast<std::size_t>(n);
    }
    return {sent, {}};
  }

 private:
  // The send time-out bounds a unix socket's connect as well as its sends (a full listen queue makes
  // connect wait). `stalled` tells a time-out from a refusal.
  static int connectTo(const std::string& path, bool& stalled) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path that leaves no room for the terminating zero in sun_path fails like a refusal, with
    // `stalled` left false.
    if (path.size() >= sizeof sa.sun_path) return -1;
    std::memcpy(sa.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The time-out is set before connect, so the same limit bounds a connect that waits on a full
    // listen queue.
    const timeval limit{static_cast<time_t>(kUnixStallLimit.count()), 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
      ::close(fd);
      return -1;
    }
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // Only a time-out counts as a stall; ECONNREFUSED or ENOENT leave `stalled` false.
      stalled = errno == EAGAIN || errno == EWOULDBLOCK;
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void closeConnLocked() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

  mutable std::mutex mux_;
  std::optional<std::string> dst_;  // guarded by mux_; absent after Close
  int conn_ = -1;                   // guarded by mux_; -1 until the first write and after a failure or Reset
  std::chrono::steady_clock::time_point retryAfter_;  // guarded by mux_; no connection attempt before it
};

// ---- dummyClient

std::mutex g_dummyMu;
// A function-local static built on first use; every reader and writer goes through g_dummyMu.
std::string& dummyRecord() {
  static std::string record;
  return record;
}

class dummyClient final : public Client {
 public:
  std::string Addr() const override { return "dummy"; }
  Error Close() override { return {}; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<std::size_t> Write(std::span<const std::uint8_t> buf) override {
    std::lock_guard lock(g_dummyMu);
    std::string& record = dummyRecord();
    record.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    // Each write ends with a line feed in the record: "a" gives "a\n", "b\n" stays as it is, and
    // an empty write adds a bare "\n".
    if (buf.empty() || buf.back() != '\n') record += '\n';
    return {buf.size(), {}};
  }
};

}  // namespace

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  using R = Result<std::unique_ptr<Client>>;
  // The dummy address wins over any network, even an unknown one. Creating a dummy client empties
  // the shared record.
  if (address == kDummyAddress) {
    std::lock_guard lock(g_dummyMu);
    dummyRecord().clear();
    return R{std::make_unique<dummyClient>(), {}};
  }
  // "/run/agg.sock" resolves to unix and "localhost:8125" to udp; an empty address goes to udp.
  if (network == "auto") network = !address.empty() && address.front() == '/' ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") return newUdpClient(network, address);
  if (network == "unix") return R{std::make_unique<unixclient>(std::string(address)), {}};
  return R{nullptr, Error::New("unsupported network type: " + std::string(network))};
}

std::string DummyRecord() {
  std::lock_guard lock(g_dummyMu);
  // Returns a copy taken under the lock, so the caller reads it after the lock is released.
  return dummyRecord();
}

}  // namespace qv::telemetry
