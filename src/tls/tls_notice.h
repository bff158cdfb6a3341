#pragma once
// TlsNotice: the INFO line that tells a user a watched binding speaks TLS, once per binding and then at
// most once per interval while it lasts. Time is the capture time of the segment that showed it, so a
// capture file replays the same lines as the live traffic did. Any thread.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "capture/tcp_packet.h"

namespace qv::tls {

class TlsNotice {
 public:
  explicit TlsNotice(std::chrono::nanoseconds every = std::chrono::hours(1)) : every_(every) {}

  // `binding` ("127.0.0.1:9200") was seen speaking TLS at `ts`; logs the line when it is due.
  // Returns whether it logged.
  bool Seen(const std::string& binding, capture::PacketTime ts);

 private:
  const std::chrono::nanoseconds every_;
  std::mutex mu_;
  std::map<std::string, capture::PacketTime> last_;  // guarded by mu_
};

}  // namespace qv::tls
