#pragma once
// Unix-domain stream connections and listeners for the inter-agent link.
//
// A connection is read by one task and written by another at the same time, and closed by a third:
// Close wakes a blocked Read or Write at once (they then fail), and the peer sees the end of the
// stream. The descriptor itself is released only when the last holder lets go of the connection, so
// a task still inside Read never touches a descriptor number that was reused.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "link/io.h"

namespace qv::link {

class Conn final : public Reader, public Writer {
 public:
  // Takes ownership of a connected stream socket.
  Conn(int fd, std::string path);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // At least one byte, EndOfInput() when the peer has ended its side, or an error (after Close:
  // "use of closed network connection").
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  // All of `data`, or an error.
  Error Write(std::span<const std::uint8_t> data) override;
  // Idempotent; any task.
  void Close();

 private:
  Error failure(const char* op, int err) const;
  // Waits until the socket is ready for `events` or the connection is closed; false when closed.
  bool wait(short events) const;

  const int fd_;
  const int wake_;  // an eventfd, made readable by Close
  const std::string path_;
  std::atomic<bool> closed_{false};
};

// Connects to the listener at `path`. Never blocks: a listener whose backlog is full is an error like
// any other, to be retried.
Result<std::shared_ptr<Conn>> Dial(const std::string& path);

class Listener {
 public:
  // Takes ownership of a listening socket bound to `path` (whose file has device and inode `file`) and
  // of an eventfd; made by Listen.
  Listener(int fd, int wake, std::string path, std::pair<dev_t, ino_t> file)
      : fd_(fd), wake_(wake), path_(std::move(path)), file_(file) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on `path`, which must not exist; the socket file is created with permission bits `mode`
  // from the start (no moment with wider ones).
  static Result<std::unique_ptr<Listener>> Listen(const std::string& path, mode_t mode);

  // The next connection; after Close an error ("use of closed network connection"), also for an
  // Accept blocked at the time.
  Result<std::shared_ptr<Conn>> Accept();
  // Idempotent; any task. Removes the socket file, unless another listener has replaced it since.
  void Close();

 private:
  const int fd_;
  const int wake_;
  const std::string path_;
  const std::pair<dev_t, ino_t> file_;
  std::atomic<bool> closed_{false};
};

}  // namespace qv::link
