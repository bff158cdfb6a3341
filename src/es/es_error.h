#pragma once
// The error type an Elasticsearch error answer names in its JSON body:
//   {"error":{"root_cause":[...],"type":"index_not_found_exception","reason":"..."},"status":404}
// or, from old servers, {"error":"IndexMissingException[[logs] missing]","status":404}.

#include <string_view>

namespace qv::es {

// The longest error type taken from a body.
inline constexpr std::size_t kMaxErrorTypeBytes = 128;

// The type named by the top-level "error" member of `body` (which may be cut short), or empty when
// the body names none. The view points into `body`. Reads at most the body; never allocates.
std::string_view ErrorTypeOf(std::string_view body);

}  // namespace qv::es
