/*
 * Samples an event when its query ID and user, hashed into a last-seen sketch, were quiet for
 * kQuietSeconds or longer.
 */
#include "query/audit_first.h"

#include "host/ident.h"

namespace qv::query {

Result AuditFirst::Check(TimePoint now, const Event& event, Result result) {
  const uint64_t id = event.QueryID();
  const std::string_view user = event.User();
  key_.clear();
  for (int shift = 56; shift >= 0; shift -= 8) key_.push_back(static_cast<uint8_t>(id >> shift));
  key_.insert(key_.end(), user.begin(), user.end());
  const uint32_t now_seconds = UnixSeconds32(now);
  const uint32_t last = sketch_.LookupAndUpdate(qv::host::IDFromBytes(key_), now_seconds);
  // Unsigned difference: last 1000 and now 4600 give 3600, not below the limit, so the event is
  // sampled.
  if (static_cast<uint32_t>(now_seconds - last) < kQuietSeconds) return result;
  return result.With(Result::kSample | Result::kAudit);
}

}  // namespace qv::query
