#pragma once
// Real counterparts of the aggregator link for the tests: a UDP receiver, a unix-stream receiver, and
// decoders of both wire formats written from the format description (not from our encoder), plus a
// recording check-in handle, a log watcher and a clock that moves when slept on.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/checkin_state.h"
#include "base/clock.h"
#include "base/error.h"
#include "log/log.h"
#include "log/sink.h"
#include "support/log_capture.h"
#include "support/recording_state.h"
#include "support/temp_dir.h"

namespace qv::telemetry::testing {

// Every wait of a test on a peer is bounded by this, so a fault fails instead of hanging.
inline constexpr int kWaitMs = 10000;

inline bool Readable(int fd, int timeoutMs = kWaitMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

using qv::testing::TempDir;

// ---- The wire formats, read back by the receiver.

struct WirePoint {
  std::string name;
  double value = 0;
  char type = 0;
  friend bool operator==(const WirePoint&, const WirePoint&) = default;
};

struct WirePacket {
  std::uint64_t host = 0;
  std::uint32_t ts = 0;
  std::vector<WirePoint> points;
  std::size_t size = 0;  // bytes on the wire
};

inline std::uint64_t ReadBig(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// Decodes one complete packet: the length field must equal the bytes given and the records must fill
// them exactly, else the test fails and nothing is returned.
inline std::optional<WirePacket> DecodePacket(std::span<const std::uint8_t> b) {
  if (b.size() < 16) {
    ADD_FAILURE() << "packet of " << b.size() << " bytes is shorter than its header";
    return std::nullopt;
  }
  WirePacket out;
  const std::uint64_t length = ReadBig(&b[0], 2);
  const std::uint64_t count = ReadBig(&b[2], 2);
  out.host = ReadBig(&b[4], 8);
  out.ts = static_cast<std::uint32_t>(ReadBig(&b[12], 4));
  out.size = b.size();
  if (length != b.size()) {
    ADD_FAILURE() << "length field " << length << " for a packet of " << b.size() << " bytes";
    return std::nullopt;
  }
  std::size_t at = 16;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 10 > b.size() || at + 10 + b[at + 9] > b.size()) {
      ADD_FAILURE() << "record " << i << " runs past the packet";
      return std::nullopt;
    }
    WirePoint p;
    const std::uint64_t bits = ReadBig(&b[at], 8);
    std::memcpy(&p.value, &bits, sizeof p.value);
    p.type = static_cast<char>(b[at + 8]);
    const std::size_t len = b[at + 9];
    p.name.assign(reinterpret_cast<const char*>(&b[at + 10]), len);
    out.points.push_back(std::move(p));
    at += 10 + len;
  }
  if (at != b.size()) {
    ADD_FAILURE() << "records end at " << at << " of " << b.size() << " bytes";
    return std::nullopt;
  }
  return out;
}

inline std::optional<WirePacket> DecodePacket(std::string_view bytes) {
  return DecodePacket(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// One line of the plain protocol: "[host ]name value type".
struct PlainLine {
  std::uint64_t host = 0;  // 0 when the line has no host field
  std::string name;
  std::string value;  // as written
  char type = 0;
};

// Splits a datagram at its line feeds and each line at its blanks (three or four fields).
inline std::vector<PlainLine> ParsePlain(std::string_view datagram) {
  std::vector<PlainLine> out;
  while (!datagram.empty()) {
    std::size_t nl = datagram.find('\n');
    std::string_view line = datagram.substr(0, nl);
    datagram = nl == std::string_view::npos ? std::string_view() : datagram.substr(nl + 1);
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      std::size_t sp = line.find(' ', start);
      fields.emplace_back(line.substr(start, sp - start));
      if (sp == std::string_view::npos) break;
      start = sp + 1;
    }
    PlainLine p;
    if (fields.size() == 4) {
      p.host = std::strtoull(fields[0].c_str(), nullptr, 10);
      fields.erase(fields.begin());
    }
    if (fields.size() != 3 || fields[2].size() != 1) {
      ADD_FAILURE() << "malformed plain line: " << line;
      continue;
    }
    p.name = fields[0];
    p.value = fields[1];
    p.type = fields[2][0];
    out.push_back(std::move(p));
  }
  return out;
}

// ---- Receivers

// A UDP socket on 127.0.0.1 with a port chosen by the kernel.
class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~UdpReceiver() { ::close(fd_); }
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next datagram; none when nothing came within the wait (timeoutMs 0: only what is there now).
  std::optional<std::string> Next(int timeoutMs = kWaitMs) {
    if (!Readable(fd_, timeoutMs)) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // Every datagram already delivered. Loopback delivery is done when sendto returns, so after a
  // synchronous send this is exactly what was sent.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto d = Next(0)) out.push_back(std::move(*d));
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A unix-domain stream listener at a path that can go away and come back.
class UnixStreamReceiver {
 public:
  explicit UnixStreamReceiver(std::string path) : path_(std::move(path)) { Listen(); }
  ~UnixStreamReceiver() { Disappear(); }
  UnixStreamReceiver(const UnixStreamReceiver&) = delete;
  UnixStreamReceiver& operator=(const UnixStreamReceiver&) = delete;

  const std::string& Path() const { return path_; }

  void Listen() {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener_, 8), 0);
  }

  // Closes the connection and the listener and removes the socket file.
  void Disappear() {
    CloseConnection();
    if (listener_ >= 0) {
      ::close(listener_);
      ::unlink(path_.c_str());
    }
    listener_ = -1;
  }

  void CloseConnection() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
    pending_.clear();
  }

  // Accepts the next connection (within the wait); false when none came.
  bool Accept() {
    CloseConnection();
    if (!Readable(listener_)) return false;
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }

  // Whether a connection is waiting to be accepted now.
  bool Pending() const { return Readable(listener_, 0); }

  // The next whole packet of the current connection (accepting one first if there is none); none when
  // nothing came within the wait, or when the peer closed, and then the next call takes the next
  // connection.
  std::optional<WirePacket> NextPacket() {
    if (conn_ < 0 && !Accept()) return std::nullopt;
    for (;;) {
      if (pending_.size() >= 2) {
        const std::size_t length = ReadBig(pending_.data(), 2);
        if (length < 16) {
          ADD_FAILURE() << "length field " << length << " below the header size";
          return std::nullopt;
        }
        if (pending_.size() >= length) {
          auto packet = DecodePacket(std::span<const std::uint8_t>(pending_.data(), length));
          pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
          return packet;
        }
      }
      if (!Readable(conn_)) return std::nullopt;
      std::uint8_t buf[65536];
      ssize_t n = ::read(conn_, buf, sizeof buf);
      if (n <= 0) {
        CloseConnection();
        return std::nullopt;
      }
      pending_.insert(pending_.end(), buf, buf + n);
    }
  }

 private:
  std::string path_;
  int listener_ = -1;
  int conn_ = -1;
  std::vector<std::uint8_t> pending_;
};

// ---- Check-in handle, log, clock

using qv::testing::RecordingState;

// Takes the process log (INFO, no date) for its lifetime; lines can be awaited as they come.
class LogWatch : public qv::testing::LogCapture {
 public:
  LogWatch() : LogCapture(log::LogLevel::kInfo, false) {}
};

// A clock for code that only reads the time and sleeps: every Sleep moves it forward at once, so a
// run of retries over seconds happens instantly and exactly. Timers made on it never fire.
class SteppingClock final : public Clock {
 public:
  WallTime Now() const override { return WallTime(std::chrono::seconds(1609459200)) + elapsed(); }
  MonoTime Monotonic() const override { return MonoTime(elapsed()); }
  void Sleep(std::chrono::nanoseconds d) override {
    std::lock_guard lock(stepMu_);
    elapsed_ += d;
    ++sleeps_;
  }
  std::chrono::nanoseconds Elapsed() const { return elapsed(); }
  int Sleeps() const {
    std::lock_guard lock(stepMu_);
    return sleeps_;
  }

 private:
  void timersChanged() override {}
  std::chrono::nanoseconds elapsed() const {
    std::lock_guard lock(stepMu_);
    return elapsed_;
  }

  mutable std::mutex stepMu_;
  std::chrono::nanoseconds elapsed_{0};
  int sleeps_ = 0;
};

}  // namespace qv::telemetry::testing
