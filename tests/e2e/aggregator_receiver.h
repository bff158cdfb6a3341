#pragma once
// A stand-in for the aggregator agent: a UDP socket on loopback that decodes the agent's binary
// telemetry packets into points (a 16-byte head of length, point count, host and Unix second, then per
// point a big-endian float64 value, a type letter, a name length and the name).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qv::e2e {

struct AggregatorPoint {
  std::uint32_t ts = 0;  // the Unix second of the sample
  std::string name;
  double value = 0;
};

class AggregatorReceiver {
 public:
  AggregatorReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Room for every packet of a run that is read only at its end.
    const int big = 16 << 20;
    // As root past the system's cap (net.core.rmem_max), which is 208 KiB on a default host.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
  }
  ~AggregatorReceiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  AggregatorReceiver(const AggregatorReceiver&) = delete;
  AggregatorReceiver& operator=(const AggregatorReceiver&) = delete;

  // 0 when the socket could not be set up.
  std::uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits until a packet arrives or `deadline` passes, and appends the points of the packets that are
  // there. False when nothing came in time.
  bool Receive(std::vector<AggregatorPoint>& out, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
    Drain(out);
    return true;
  }

  // Appends the points of the packets that arrived so far, without waiting.
  void Drain(std::vector<AggregatorPoint>& out) {
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return;
      decode(buf, static_cast<std::size_t>(n), out);
    }
  }

 private:
  static void decode(const std::uint8_t* buf, std::size_t n, std::vector<AggregatorPoint>& out) {
    const auto be = [&](std::size_t at, int bytes) {
      std::uint64_t v = 0;
      for (int b = 0; b < bytes; ++b) v = v << 8 | buf[at + static_cast<std::size_t>(b)];
      return v;
    };
    if (n < 16 || be(0, 2) != n) return;  // the start-up probe is empty
    const auto ts = static_cast<std::uint32_t>(be(12, 4));
    std::size_t at = 16;
    for (std::uint64_t i = 0, count = be(2, 2); i < count && at + 10 <= n; ++i) {
      const std::uint64_t bits = be(at, 8);
      double value;
      std::memcpy(&value, &bits, sizeof value);
      const std::size_t len = buf[at + 9];
      if (at + 10 + len > n) return;
      out.push_back({ts, std::string(reinterpret_cast<const char*>(buf + at + 10), len), value});
      at += 10 + len;
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qv::e2e
