/*
 * Implements Conn's ownership of its socket and its whole-buffer I/O. Write and ReadFull first
 * narrow the caller's deadline with the per-call timeout. They then loop: wait for readiness with
 * WaitFd, send or recv without blocking, and retry on EAGAIN or EINTR until every byte is done.
 * Failures are wrapped with both socket addresses.
 */
#include "api/conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "api/socket_text.h"

namespace qv::api {

// The self-move check keeps a Conn from closing its own socket; Close runs first so the descriptor
// this Conn held is not leaked.
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Close();
    rw_timeout_ = other.rw_timeout_;
    fd_ = other.Release();
  }
  return *this;
}

int Conn::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Example: rw_timeout 5 s and a deadline 10 s away give now+5 s; a deadline 2 s away is kept;
// rw_timeout 0 returns the caller's deadline unchanged, possibly none.
std::optional<SteadyTime> Conn::deadlineFor(std::optional<SteadyTime> deadline) const {
  if (rw_timeout_.count() > 0) {
    const SteadyTime own = std::chrono::steady_clock::now() + rw_timeout_;
    if (!deadline || own < *deadline) return own;
  }
  return deadline;
}

std::string Conn::opText(const char* op, const std::string& reason) const {
  return std::string(op) + " tcp " + LocalAddrText(fd_) + "->" + PeerAddrText(fd_) + ": " + reason;
}

Error Conn::Write(std::span<const std::uint8_t> data, std::optional<SteadyTime> deadline) {
  deadline = deadlineFor(deadline);
  std::size_t done = 0;
  while (done < data.size()) {
    if (Error err = WaitFd(fd_, POLLOUT, deadline)) return Error::New(opText("write", err.Message()));
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; MSG_DONTWAIT makes
    // a readiness that no longer holds return EAGAIN and go back to WaitFd rather than block past
    // the deadline.
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Error::New(opText("write", ErrnoText(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Error Conn::ReadFull(std::span<std::uint8_t> buf, std::optional<SteadyTime> deadline) {
  deadline = deadlineFor(deadline);
  std::size_t done = 0;
  while (done < buf.size()) {
    if (Error err = WaitFd(fd_, POLLIN, deadline)) return Error::New(opText("read", err.Message()));
    const ssize_t n = ::recv(fd_, buf.data() + done, buf.size() - done, MSG_DONTWAIT);
    // recv returns 0 when the peer has shut down its side.
    if (n == 0) return Error::New(done == 0 ? "EOF" : "unexpected EOF");
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Error::New(opText("read", ErrnoText(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace qv::api
