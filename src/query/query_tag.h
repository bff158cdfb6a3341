#pragma once
// A tag a query family was seen with (its database, user, calling host, or a name/value tag found in
// the query), as the per-digest metrics task hands it to the query-tag task.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/chan.h"

namespace qv::query {

struct QueryTag {
  std::uint64_t Query = 0;  // the query ID
  std::string Key;
  std::string Value;

  friend bool operator==(const QueryTag&, const QueryTag&) = default;
};

// The `queryTags` queue; it exists only when `enable-query-tags` is set. Its producer never waits: a
// full queue drops the tag.
using QueryTagChan = Chan<QueryTag>;
inline constexpr std::size_t kQueryTagsCapacity = 4096;

}  // namespace qv::query
