/*
 * Logs the TLS notice for a binding the first time it is seen, then only when every_ has passed
 * since the last logged time.
 */
#include "tls/tls_notice.h"

#include "log/log.h"

namespace qv::tls {

bool TlsNotice::Seen(const std::string& binding, capture::PacketTime ts) {
  {
    std::lock_guard lock(mu_);
    auto [it, first] = last_.try_emplace(binding, ts);
    if (!first) {
      if (ts - it->second < every_) return false;
      it->second = ts;
    }
  }
  log::Printf("%s speaks TLS: queries cannot be decoded without session keys (see --tls-keylog)", binding);
  return true;
}

}  // namespace qv::tls
