#pragma once
// Conn: one open outbound TCP connection owning its socket, with whole-buffer reads and writes bounded
// by a deadline. The proxy hand-shakes run over it before the socket is handed to the HTTP transport.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace qv::api {

using SteadyTime = std::chrono::steady_clock::time_point;

// The optional cancellation context of a dial: the point in time by which the whole request must be done.
struct DialContext {
  SteadyTime deadline;
};

// Move-only owner of a connected socket. Not for concurrent use.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { Close(); }
  Conn(Conn&& other) noexcept : fd_(other.Release()), rw_timeout_(other.rw_timeout_) {}
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Gives up ownership of the socket and returns it.
  int Release();
  void Close();

  // A limit for each Write and ReadFull below (0: none), applied besides their own deadline.
  void SetIoTimeout(std::chrono::nanoseconds rw) { rw_timeout_ = rw; }

  // Writes all of `data` (one buffer). Errors read "write tcp L->R: <reason>".
  Error Write(std::span<const std::uint8_t> data, std::optional<SteadyTime> deadline = std::nullopt);
  // Reads exactly buf.size() bytes: "EOF" when the peer closed before the first byte, "unexpected EOF"
  // when it closed after some, "read tcp L->R: i/o timeout" at the deadline.
  Error ReadFull(std::span<std::uint8_t> buf, std::optional<SteadyTime> deadline = std::nullopt);

 private:
  std::optional<SteadyTime> deadlineFor(std::optional<SteadyTime> deadline) const;
  std::string opText(const char* op, const std::string& reason) const;

  int fd_ = -1;
  std::chrono::nanoseconds rw_timeout_{0};
};

}  // namespace qv::api
