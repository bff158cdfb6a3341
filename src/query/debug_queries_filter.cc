/*
 * Turns the debug-queries option into a set of query IDs and builds a filter that marks those
 * families sampled and important; an option with no usable ID yields a DummyFilter instead.
 */
#include "query/debug_queries_filter.h"

#include <charconv>
#include <string>
#include <utility>

#include "base/error.h"
#include "log/log.h"

namespace qv::query {

std::unique_ptr<Filter> DebugQueriesFilter::New(const std::map<uint64_t, bool>& ids) {
  std::unordered_set<uint64_t> kept;
  for (const auto& [id, on] : ids) {
    if (id != 0 && on) kept.insert(id);
  }
  if (kept.empty()) return std::make_unique<DummyFilter>();
  return std::make_unique<DebugQueriesFilter>(std::move(kept));
}

Result DebugQueriesFilter::Check(TimePoint, const Event& event, Result result) {
  return ids_.contains(event.QueryID()) ? result.With(Result::kSample | Result::kImportant) : result;
}

namespace {

// An unsigned 64-bit number of the whole of `text` in `base`, without sign or prefix.
qv::Error ParseUint64(std::string_view text, int base, uint64_t& value) {
  // from_chars accepts no sign or prefix here, and comparing ptr with end makes any trailing
  // characters an error.
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  if (ec == std::errc::result_out_of_range) {
    return qv::Error::New("parsing \"" + std::string(text) + "\": value out of range");
  }
  if (ec != std::errc() || ptr != end)
    return qv::Error::New("parsing \"" + std::string(text) + "\": invalid syntax");
  return {};
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  // An empty or all-white-space view trims to an empty view.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::map<uint64_t, bool> ParseDebugQueries(std::string_view option) {
  std::map<uint64_t, bool> ids;
  size_t pos = 0;
  // The <= makes the text after the last blank an item of its own; pos passes the size only after
  // that item.
  while (pos <= option.size()) {
    size_t blank = option.find(' ', pos);
    if (blank == std::string_view::npos) blank = option.size();
    const std::string_view item = TrimSpace(option.substr(pos, blank - pos));
    pos = blank + 1;
    if (item.empty()) continue;
    uint64_t id = 0;
    // Decimal is tried first, so a 16-digit all-decimal item such as 0000000000000012 means 12,
    // not 0x12.
    if (!ParseUint64(item, 10, id) && id != 0) {
      ids[id] = true;
      continue;
    }
    const qv::Error err = ParseUint64(item, 16, id);
    // Hexadecimal counts only at exactly 16 digits: 00000000000000ff gives 255, while ff alone is
    // rejected.
    if (!err && item.size() == 16 && id != 0) {
      ids[id] = true;
      continue;
    }
    qv::log::Warnf("debugQueries(%s) parsing error for [%s]: %v", option, item, err);
  }
  return ids;
}

}  // namespace qv::query
