#pragma once
// A listening socket on loopback (or on any IPv4 address) and one HTTP-like exchange over a new
// connection to it, so that a test has real traffic for the agent to capture. Sockets belong to the
// network name space of the thread that creates them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace qv::e2e {

inline constexpr char kRequest[] = "GET /_cluster/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
inline constexpr char kResponse[] = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}";

// Listens on `address` (host order) at a port the system picks, written to `port`; -1 on failure.
inline int listenLoopback(std::uint16_t& port, std::uint32_t address = INADDR_LOOPBACK) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// One exchange on a new connection to `address` (host order); returns the client's port (0 on failure).
inline std::uint16_t exchange(int listener, std::uint16_t port, std::uint32_t address = INADDR_LOOPBACK) {
  std::thread server([listener] {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    char buf[512];
    if (::read(conn, buf, sizeof buf) > 0) (void)!::write(conn, kResponse, sizeof kResponse - 1);
    ::shutdown(conn, SHUT_WR);
    while (::read(conn, buf, sizeof buf) > 0) {
    }
    ::close(conn);
  });
  std::uint16_t clientPort = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    char buf[512];
    if (::write(fd, kRequest, sizeof kRequest - 1) > 0 && ::read(fd, buf, sizeof buf) > 0) {
      clientPort = ntohs(local.sin_port);
    }
  }
  ::close(fd);
  server.join();
  return clientPort;
}

}  // namespace qv::e2e
