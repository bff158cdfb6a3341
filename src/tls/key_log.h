#pragma once
// KeyLog: the session secrets that TLS clients write in the NSS key log format (SSLKEYLOGFILE), read
// from a file that the clients append to while the agent runs. Lines:
//   CLIENT_RANDOM <client random> <master secret>                    (TLS 1.2)
//   CLIENT_HANDSHAKE_TRAFFIC_SECRET / SERVER_HANDSHAKE_TRAFFIC_SECRET /
//   CLIENT_TRAFFIC_SECRET_0 / SERVER_TRAFFIC_SECRET_0 <client random> <secret>   (TLS 1.3)
// in hexadecimal; comments and other labels are skipped, malformed lines counted.
//
// Memory: at most `maxConnections` connections' secrets are held, in one block kept out of core dumps
// and wiped when a slot is freed; beyond the cap the oldest are forgotten (counted). A connection's
// secrets are forgotten when its handler ends (Forget). Every buffer that held a line is wiped.
//
// The file is read again from where the last read ended whenever a lookup misses and the file changed;
// a file that shrank or was replaced is read again from its start. Thread-safe: every sniffer's handlers
// share one key log.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "tls/hello.h"
#include "tls/tls_counters.h"

namespace qv::tls {

// The secrets of one connection that the key log gave; each present when its bit is set.
struct Secrets {
  enum Kind : std::uint8_t {
    kMaster = 0,
    kClientHandshake = 1,
    kServerHandshake = 2,
    kClientTraffic0 = 3,
    kServerTraffic0 = 4,
  };
  static constexpr std::size_t kKinds = 5;
  std::array<std::array<std::uint8_t, 48>, kKinds> value{};
  std::array<std::uint8_t, kKinds> len{};
  std::uint8_t present = 0;

  bool Has(Kind k) const { return (present >> k) & 1; }
  std::span<const std::uint8_t> Get(Kind k) const { return std::span(value[k].data(), len[k]); }
  void Wipe();
};

// Holds a Secrets copy and wipes it when it goes.
class SecretsCopy {
 public:
  SecretsCopy() = default;
  ~SecretsCopy() { s_.Wipe(); }
  SecretsCopy(const SecretsCopy&) = delete;
  SecretsCopy& operator=(const SecretsCopy&) = delete;
  Secrets& operator*() { return s_; }
  Secrets* operator->() { return &s_; }

 private:
  Secrets s_;
};

class KeyLog {
 public:
  static constexpr std::size_t kDefaultMaxConnections = 10000;

  // Checks the file like a secret: a file readable by every user is refused (the error says how to
  // mend it), a group-readable one is accepted with a WARN line; a missing file is accepted (clients
  // create it later) and checked when it appears. Counts into `counters`.
  static Result<std::shared_ptr<KeyLog>> Open(const std::string& path, std::shared_ptr<TlsCounters> counters,
                                              std::size_t maxConnections = kDefaultMaxConnections);
  ~KeyLog();
  KeyLog(const KeyLog&) = delete;
  KeyLog& operator=(const KeyLog&) = delete;

  // Copies the secrets known for `clientRandom` into `out` (reading what the file gained first when
  // none are known, or when `need` kinds are missing); false when none are known.
  bool Find(const Random& clientRandom, std::uint8_t need, Secrets& out);
  // The connection ended: its secrets are no longer needed.
  void Forget(const Random& clientRandom);
  // Connections whose secrets are held.
  std::size_t Size() const;

 private:
  KeyLog(std::string path, std::shared_ptr<TlsCounters> counters, std::size_t maxConnections);
  void refresh();                                    // requires mu_
  void parseLine(std::string_view line);             // requires mu_
  std::uint32_t slotFor(const std::string& random);  // requires mu_
  void release(std::uint32_t slot);                  // requires mu_

  const std::string path_;
  const std::shared_ptr<TlsCounters> counters_;
  const std::size_t max_;
  mutable std::mutex mu_;
  Secrets* slots_ = nullptr;  // max_ slots, out of core dumps; guarded by mu_
  std::size_t slotsBytes_ = 0;
  std::vector<std::uint32_t> free_;                       // guarded by mu_
  std::unordered_map<std::string, std::uint32_t> index_;  // client random (raw bytes) -> slot; guarded by mu_
  std::deque<std::string> order_;                         // insertion order, for the cap; guarded by mu_
  std::uint64_t offset_ = 0;                              // bytes of the file read; guarded by mu_
  std::string partial_;                                   // an unfinished last line; guarded by mu_
  bool warnedOpen_ = false;                               // guarded by mu_
  ino_t seenIno_ = 0;    // the file last read (a new one is read from its start); guarded by mu_
  mode_t seenMode_ = 0;  // its permissions then; guarded by mu_
};

}  // namespace qv::tls
