#pragma once
// The local system log as a line output: one message per line over the system log's unix socket.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "log/sink.h"

namespace qv::log {

// Sends each line as one message "<6>Mmm dd HH:MM:SS tag[pid]: line" (priority 6: severity
// informational, facility 0; local time; the line without its final line break) to a unix datagram
// socket, or on a unix stream socket ended by a line break. A failed send reconnects once and retries.
// Thread-safe: sends are serialised by its own mutex.
class SyslogWriter final : public Sink {
  struct Key {
    explicit Key() = default;
  };

 public:
  static constexpr int kPriority = 6;

  // Connects to `socket_path`, or when it is empty to the first of /dev/log, /var/run/syslog and
  // /var/run/log that accepts a datagram or stream connection. `clock` (message time stamps) must
  // outlive the writer.
  static Result<std::unique_ptr<SyslogWriter>> Dial(const std::string& tag, const std::string& socket_path = "",
                                                    const Clock& clock = Clock::Real());

  SyslogWriter(Key, std::string tag, std::string socket_path, const Clock& clock);  // only through Dial
  ~SyslogWriter() override;
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  Error Write(std::string_view line) override;

 private:
  Error connectLocked();
  Error sendLocked(std::string_view message);

  std::mutex mu_;
  const std::string tag_;
  const std::string socket_path_;  // empty: try the usual places
  const Clock& clock_;
  int fd_ = -1;             // guarded by mu_
  bool stream_ = false;     // guarded by mu_; true when fd_ is a stream socket
};

}  // namespace qv::log
