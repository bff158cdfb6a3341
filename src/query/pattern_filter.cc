#include "query/pattern_filter.h"

#include <string>
#include <utility>

namespace qv::query {
namespace {

qv::Error Compile(std::string_view pattern, const char* which, std::unique_ptr<const re2::RE2>& out) {
  // An empty pattern leaves `out` null, meaning not set, rather than compiling to an expression
  // that matches every text.
  if (pattern.empty()) return {};
  re2::RE2::Options options;
  options.set_log_errors(false);  // the error is returned, not printed
  auto re = std::make_unique<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return qv::Error::New(std::string("Invalid ") + which + " pattern: " + re->error());
  out = std::move(re);
  return {};
}

bool Matches(const re2::RE2& re, std::string_view text) {
  // PartialMatch searches anywhere in the text, so a whitelist of "SELECT" admits "x SELECT y"
  // unless the pattern is anchored with ^ and $.
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

qv::Result<std::unique_ptr<PatternFilter>> PatternFilter::New(std::string_view whitelist,
                                                              std::string_view blacklist) {
  qv::Result<std::unique_ptr<PatternFilter>> out;
  std::unique_ptr<const re2::RE2> white, black;
  if ((out.err = Compile(whitelist, "whitelist", white))) return out;
  // The whitelist is compiled first, so when both patterns are invalid only the whitelist error is
  // returned.
  if ((out.err = Compile(blacklist, "blacklist", black))) return out;
  out.value = std::make_unique<PatternFilter>(std::move(white), std::move(black));
  return out;
}

PatternFilter::PatternFilter(std::unique_ptr<const re2::RE2> whitelist,
                             std::unique_ptr<const re2::RE2> blacklist)
    : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}

bool PatternFilter::CanSample(std::string_view text) const {
  if (blacklist_ && Matches(*blacklist_, text)) return false;
  if (whitelist_ && !Matches(*whitelist_, text)) return false;
  return true;
}

Result PatternFilter::Check(TimePoint, const Event& event, Result result) {
  return CanSample(event.Text()) ? result : result.With(Result::kDrop);
}

}  // namespace qv::query
