/*
 * Wraps non-blocking Unix-domain stream sockets in blocking-style Read, Write and Accept calls
 * that another thread can cut short. Each Conn and Listener pairs its socket with an eventfd, and
 * a blocked call polls both descriptors. Close sets an atomic flag, shuts the socket down and
 * writes the eventfd so that every waiter returns. After Close, Read, Write and Accept report one
 * fixed closed-connection text. Listen sets the socket file's permission bits around bind and
 * records the file's device and inode, so Close unlinks only that file.
 */
#include "link/conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::link {

namespace {

// The text returned once a Conn or Listener is closed, so callers can tell a local Close from a
// socket failure.
constexpr const char* kClosedText = "use of closed network connection";

Error opError(const char* op, const std::string& path, const std::string& detail) {
  return Error::New(std::string(op) + " unix " + path + ": " + detail);
}

Error sysError(const char* op, const std::string& path, const char* call, int err) {
  return opError(op, path, std::string(call) + ": " + std::strerror(err));
}

bool makeAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  // Rejects an empty path and any path that leaves no room for a terminating zero; since addr was
  // zeroed, the copy stays terminated. With a 108-byte sun_path, 107 bytes is the longest
  // accepted.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

void wakeAll(int eventFd) {
  const std::uint64_t one = 1;
  // The counter never drops back to zero, so every present and future waiter sees it.
  while (::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Waits for `events` on `fd` or for the wake descriptor; false when woken.
bool waitFor(int fd, short events, int wake) {
  pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  for (;;) {
    // Only the eventfd's POLLIN counts as a wake; a ready or failed socket returns true, and the
    // caller retries its call.
    if (::poll(fds, 2, -1) >= 0) return (fds[1].revents & POLLIN) == 0;
    if (errno != EINTR) return true;  // let the caller's next call report the error
  }
}

}  // namespace

Conn::Conn(int fd, std::string path)
    : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), path_(std::move(path)) {}

Conn::~Conn() {
  ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

Error Conn::failure(const char* op, int err) const {
  // After Close, a failing call is reported as closed rather than with the errno the shutdown
  // caused.
  if (closed_.load()) return opError(op, path_, kClosedText);
  return sysError(op, path_, op, err);
}

// Without an eventfd no wait is possible, so a would-block Read or Write reports closed instead of
// spinning.
bool Conn::wait(short events) const { return wake_ >= 0 && waitFor(fd_, events, wake_) && !closed_.load(); }

Result<std::size_t> Conn::Read(std::span<std::uint8_t> buf) {
  for (;;) {
    if (closed_.load()) return {0, opError("read", path_, kClosedText)};
    // recv never blocks here; blocking happens only in wait, where Close can interrupt it.
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    // A zero read after Close comes from the local shutdown, not the peer, so it counts as closed
    // rather than end of input.
    if (n == 0) return {0, closed_.load() ? opError("read", path_, kClosedText) : EndOfInput()};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, failure("read", errno)};
    if (!wait(POLLIN)) return {0, opError("read", path_, kClosedText)};
  }
}

Error Conn::Write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (closed_.load()) return opError("write", path_, kClosedText);
    // MSG_NOSIGNAL turns writing to a departed peer into an error instead of a SIGPIPE; a partial
    // send advances the span and loops.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failure("write", errno);
    if (!wait(POLLOUT)) return opError("write", path_, kClosedText);
  }
  return {};
}

void Conn::Close() {
  // Only the first caller shuts the socket down and wakes the waiters.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  if (wake_ >= 0) wakeAll(wake_);
}

Result<std::shared_ptr<Conn>> Dial(const std::string& path) {
  sockaddr_un addr;
  if (!makeAddress(path, addr)) return {nullptr, opError("dial", path, "invalid socket path")};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {nullptr, sysError("dial", path, "socket", errno)};
  // The socket is non-blocking, so connect fails at once, for instance on a full backlog, and the
  // descriptor is closed on that path.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return {nullptr, sysError("dial", path, "connect", err)};
  }
  return {std::make_shared<Conn>(fd, path), {}};
}

Listener::~Listener() {
  ::close(fd_);
  ::close(wake_);
}

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& path, mode_t mode) {
  sockaddr_un addr;
  if (!makeAddress(path, addr)) return {nullptr, opError("listen", path, "invalid socket path")};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {nullptr, sysError("listen", path, "socket", errno)};
  bool bound = false;
  // Saves errno before unlink and close can change it, and removes the socket file only once bind
  // has created it.
  const auto fail = [&](const char* call) {
    const int err = errno;
    if (bound) ::unlink(path.c_str());
    ::close(fd);
    return Result<std::unique_ptr<Listener>>{nullptr, sysError("listen", path, call, err)};
  };
  // The file that bind creates takes its permission bits from the socket, so set them first.
  if (::fchmod(fd, mode) != 0) return fail("fchmod");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  bound = true;
  if (::chmod(path.c_str(), mode) != 0) return fail("chmod");  // exact bits, whatever the umask
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen");
  struct stat st {};
  // The recorded device and inode let Close tell this socket file from one another listener has
  // put at the same path.
  if (::lstat(path.c_str(), &st) != 0) return fail("lstat");
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("eventfd");
  return {std::make_unique<Listener>(fd, wake, path, std::make_pair(st.st_dev, st.st_ino)), {}};
}

Result<std::shared_ptr<Conn>> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return {nullptr, opError("accept", path_, kClosedText)};
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return {std::make_shared<Conn>(fd, path_), {}};
    const int err = errno;
    // A connection aborted before it was accepted is skipped, and the next one is tried.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (closed_.load()) return {nullptr, opError("accept", path_, kClosedText)};
    if (err != EAGAIN && err != EWOULDBLOCK) return {nullptr, sysError("accept", path_, "accept", err)};
    // The result is ignored: after a wake, the closed_ check at the top of the loop returns the
    // error.
    waitFor(fd_, POLLIN, wake_);
  }
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);  // new dialers are refused from now on
  wakeAll(wake_);
  struct stat st {};
  // Unlinks only when the file at the path is still this listener's own.
  if (::lstat(path_.c_str(), &st) == 0 && std::make_pair(st.st_dev, st.st_ino) == file_)
    ::unlink(path_.c_str());
}

}  // namespace qv::link
