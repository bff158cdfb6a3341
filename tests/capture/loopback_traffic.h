#pragma once
// Test helper: a short, bounded TCP conversation and UDP datagrams over the loopback interface, on
// ports the kernel chooses.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace qv::capture::testing {

// A socket bound to port 0 of `addr` ("127.0.0.1" or "::1"); the chosen port via port().
class BoundSocket {
 public:
  BoundSocket(int type, const std::string& addr) {
    const bool v6 = addr.find(':') != std::string::npos;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, type, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    addr_ = ss;
    addrLen_ = len;
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~BoundSocket() {
    if (fd_ >= 0) close(fd_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t addrLen() const { return addrLen_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  sockaddr_storage addr_{};
  socklen_t addrLen_ = 0;
  std::uint16_t port_ = 0;
};

// One TCP conversation with `listener` (listening already): the client sends `request`, the server
// answers `response`, the client closes first, then the server. Returns the client's port.
inline std::uint16_t Converse(const BoundSocket& listener, const std::string& request,
                              const std::string& response) {
  const int client = socket(listener.addr()->sa_family, SOCK_STREAM, 0);
  EXPECT_EQ(connect(client, listener.addr(), listener.addrLen()), 0) << std::strerror(errno);
  const int server = accept(listener.fd(), nullptr, nullptr);
  EXPECT_GE(server, 0);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(client, reinterpret_cast<sockaddr*>(&ss), &len);
  const std::uint16_t port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                            : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  char buf[256];
  EXPECT_EQ(send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(recv(server, buf, request.size(), MSG_WAITALL), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(send(server, response.data(), response.size(), 0), static_cast<ssize_t>(response.size()));
  EXPECT_EQ(recv(client, buf, response.size(), MSG_WAITALL), static_cast<ssize_t>(response.size()));
  close(client);
  EXPECT_EQ(recv(server, buf, sizeof buf, 0), 0);  // the client's FIN has arrived
  close(server);
  return port;
}

}  // namespace qv::capture::testing
