#pragma once
// The query ID handlers give to requests they could not parse.

#include <cstdint>

namespace qv::query {

// IDFromString("malformed query"): the first 8 bytes of its MD5 digest, big-endian.
inline constexpr uint64_t MalformedQueryID = 0xd4b19dbe58d566caULL;

}  // namespace qv::query
