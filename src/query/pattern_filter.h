#pragma once
// Keeps samples to the texts an operator allowed and away from those forbidden.

#include <re2/re2.h>

#include <memory>
#include <string_view>

#include "base/error.h"
#include "query/filter.h"

namespace qv::query {

// Adds kDrop when CanSample(text) is false. Built once at start-up; immutable afterwards.
class PatternFilter final : public Filter {
 public:
  // Compiles each non-empty pattern (RE2 syntax, unanchored search); fails with "Invalid whitelist
  // pattern: " or "Invalid blacklist pattern: " and the compiler's message.
  static qv::Result<std::unique_ptr<PatternFilter>> New(std::string_view whitelist,
                                                        std::string_view blacklist);

  // Either pattern may be null (not set).
  PatternFilter(std::unique_ptr<const re2::RE2> whitelist, std::unique_ptr<const re2::RE2> blacklist);

  // False if the blacklist is set and matches, false if the whitelist is set and does not match.
  bool CanSample(std::string_view text) const;

  Result Check(TimePoint now, const Event& event, Result result) override;

 private:
  std::unique_ptr<const re2::RE2> whitelist_;
  std::unique_ptr<const re2::RE2> blacklist_;
};

}  // namespace qv::query
