/*
 * Audits a family once its text partially matches the RE2 pattern, remembering its ID so later
 * events skip the match, then lets one audited event per family and second through via a last-seen
 * sketch.
 */
#include "query/audit_filter.h"

#include <utility>

namespace qv::query {

qv::Result<std::unique_ptr<AuditFilter>> AuditFilter::New(std::string_view pattern) {
  qv::Result<std::unique_ptr<AuditFilter>> out;
  re2::RE2::Options options;
  options.set_log_errors(false);  // the error is returned, not printed
  auto re = std::make_unique<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    out.err = qv::Error::New("Invalid audit pattern: " + re->error());
    return out;
  }
  auto sketch = stats::LastSeen32Sketch::NewSketch(kSketchSize);
  out.value = std::make_unique<AuditFilter>(std::move(re), std::move(sketch.value));
  return out;
}

AuditFilter::AuditFilter(std::unique_ptr<const re2::RE2> pattern, stats::LastSeen32Sketch sampled)
    : sampled_(std::move(sampled)), pattern_(std::move(pattern)) {}

Result AuditFilter::Check(TimePoint now, const Event& event, Result result) {
  const uint64_t id = event.QueryID();
  // Only unaudited families pay for the regex; a non-matching event comes back unchanged.
  if (!audited_.contains(id)) {
    const std::string_view text = event.Text();
    if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *pattern_)) return result;
    audited_.insert(id);
  }
  const uint32_t now_seconds = UnixSeconds32(now);
  // Compares whole seconds: a family sampled at 1000 is rate-limited for any event at 1000, and
  // sampled again at 1001.
  if (sampled_.Lookup(id) >= now_seconds) return result.With(Result::kAudit | Result::kRateLimited);
  sampled_.Update(id, now_seconds);
  return result.With(Result::kSample | Result::kAudit);
}

}  // namespace qv::query
