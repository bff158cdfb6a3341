/*
 * Delivers log lines to the local system log over a unix socket. Dial connects to the given path,
 * or else to each well-known path in turn. For each path it tries a datagram socket first, then a
 * stream socket. Write prefixes each line with the priority, local time, tag and process id, then
 * sends it under the mutex. If the send fails, it reconnects and retries once.
 */
#include "log/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace qv::log {
namespace {

constexpr const char* kSocketPaths[] = {"/dev/log", "/var/run/syslog", "/var/run/log"};

// A connected unix socket of `type` to `path`, or -1 with errno set.
int ConnectUnix(const std::string& path, int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed, so a shorter path stays NUL-terminated. A path that would fill sun_path
  // is refused.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

SyslogWriter::SyslogWriter(Key, std::string tag, std::string socket_path, const Clock& clock)
    : tag_(std::move(tag)), socket_path_(std::move(socket_path)), clock_(clock) {}

SyslogWriter::~SyslogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Dial(const std::string& tag,
                                                         const std::string& socket_path, const Clock& clock) {
  auto w = std::make_unique<SyslogWriter>(Key(), tag, socket_path, clock);
  // The lock is taken because connectLocked expects mu_ to be held, as it is when Write
  // reconnects.
  std::lock_guard<std::mutex> lock(w->mu_);
  if (Error err = w->connectLocked()) return {nullptr, err};
  return {std::move(w), {}};
}

Error SyslogWriter::connectLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Every path tried is named with its own error: the last one alone would hide why /dev/log failed.
  std::string failures;
  auto try_path = [&](const std::string& path) {
    int path_errno = 0;
    // When the path is a stream socket, the datagram attempt fails with EPROTOTYPE and the stream
    // attempt connects.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = ConnectUnix(path, type);
      if (fd >= 0) {
        fd_ = fd;
        stream_ = type == SOCK_STREAM;
        return true;
      }
      // A socket of the other type answers "wrong type"; the first real reason is the one to show.
      if (path_errno == 0 || path_errno == EPROTOTYPE) path_errno = errno;
    }
    if (!failures.empty()) failures += ", ";
    failures += path + ": " + std::strerror(path_errno);
    return false;
  };
  if (!socket_path_.empty()) {
    if (try_path(socket_path_)) return {};
  } else {
    for (const char* path : kSocketPaths) {
      if (try_path(path)) return {};
    }
  }
  return Error::New("unix syslog delivery error: " + failures);
}

Error SyslogWriter::Write(std::string_view line) {
  // The line break is dropped because a datagram needs none, and a stream gets one added below as
  // its record end.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::time_t t = std::chrono::system_clock::to_time_t(clock_.Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char head[64];
  std::strftime(head, sizeof head, "%b %e %H:%M:%S", &tm);
  // For example, "<" kPriority ">Mar 22 13:25:28 tag[4242]: starting". The message is built before
  // taking the lock.
  std::string message =
      "<" + std::to_string(kPriority) + ">" + head + " " + tag_ + "[" + std::to_string(::getpid()) + "]: ";
  message.append(line);

  std::lock_guard<std::mutex> lock(mu_);
  if (stream_) message += '\n';
  Error err = fd_ >= 0 ? sendLocked(message) : Error::New("syslog: not connected");
  if (!err) return {};
  // The receiver may have been restarted: connect again and retry once.
  if (Error cerr = connectLocked()) return cerr;
  // The reconnect may have switched between datagram and stream, so the trailing line break is
  // added or removed to match the new socket.
  if (stream_ && message.back() != '\n') message += '\n';
  if (!stream_ && message.back() == '\n') message.pop_back();
  return sendLocked(message);
}

Error SyslogWriter::sendLocked(std::string_view message) {
  while (true) {
    // MSG_NOSIGNAL makes a send on a closed peer return an EPIPE error instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::string("syslog: send: ") + std::strerror(errno));
    }
    // A datagram goes out whole in one send. On a stream, a short send leaves the remainder for
    // the next round.
    if (!stream_ || static_cast<std::size_t>(n) == message.size()) return {};
    message.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace qv::log
