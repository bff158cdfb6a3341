/*
 * Waits with poll for a descriptor to become ready before an optional deadline, and formats errno
 * values and socket addresses as text for error messages. WaitFd recomputes the time left on every
 * pass, so a poll interrupted by a signal resumes with the shorter wait.
 */
#include "api/socket_text.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>

namespace qv::api {
namespace {

// IPv4 becomes "a.b.c.d:port"; IPv6 is bracketed so the port's colon stays apart from the
// address's; any other family gives "?".
std::string addrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  return "?";
}

}  // namespace

Error WaitFd(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return Error::New("i/o timeout");
      // Round up so that a wake-up never comes before the deadline.
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return {};
    // EINTR loops again. A return of 0 (timed out) also loops, and the next pass reports "i/o
    // timeout" because the deadline has then passed.
    if (rc < 0 && errno != EINTR) return Error::New(ErrnoText(errno));
  }
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Only the first character is lowered, e.g. "Connection refused" becomes "connection refused".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string LocalAddrText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return addrText(ss);
}

std::string PeerAddrText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return addrText(ss);
}

}  // namespace qv::api
