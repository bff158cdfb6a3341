#pragma once
// Samples every event of the query families named in the `debug-queries` option.

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "query/filter.h"

namespace qv::query {

// Adds kSample and kImportant to events whose query ID is in the set. Built once at start-up; the set
// never changes.
class DebugQueriesFilter final : public Filter {
 public:
  // Keeps the non-zero IDs marked true; a DummyFilter when none remain.
  static std::unique_ptr<Filter> New(const std::map<uint64_t, bool>& ids);

  explicit DebugQueriesFilter(std::unordered_set<uint64_t> ids) : ids_(std::move(ids)) {}

  Result Check(TimePoint now, const Event& event, Result result) override;

 private:
  std::unordered_set<uint64_t> ids_;
};

// The IDs of the `debug-queries` option: items separated by single blanks, each trimmed of white space,
// empty ones skipped. An item is an ID if it reads as a non-zero decimal unsigned 64-bit number, or else
// as exactly 16 hexadecimal digits of non-zero value. Any other item is logged as a warning
// "debugQueries(%s) parsing error for [%s]: %v" (the option, the item, the hexadecimal conversion's
// error, <nil> when that conversion itself succeeded) and skipped.
std::map<uint64_t, bool> ParseDebugQueries(std::string_view option);

}  // namespace qv::query
