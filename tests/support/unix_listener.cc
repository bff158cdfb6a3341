/*
 * Binds a unix stream socket to a path and listens on it, and closes it when destroyed. Every
 * failure in the constructor leaves the descriptor at -1.
 */
#include "support/unix_listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace qv::testing {

UnixListener::UnixListener(const std::string& path, int backlog) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path would leave no room for the closing zero byte, so it is refused
  // before any socket is opened.
  if (path.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.data(), path.size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, backlog) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

UnixListener::~UnixListener() {
  if (fd_ >= 0) ::close(fd_);
}

int UnixListener::AcceptWaiting() const {
  return ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

}  // namespace qv::testing
