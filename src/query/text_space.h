#pragma once
// White space in UTF-8 text: the ASCII blanks and controls \t \n \v \f \r and the Unicode space
// characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).

#include <cstddef>
#include <string_view>

namespace qv::query {

// The byte length of the white-space character at the start of `text`; 0 when there is none.
std::size_t LeadingSpaceLen(std::string_view text);
// The byte length of the white-space character at the end of `text`; 0 when there is none.
std::size_t TrailingSpaceLen(std::string_view text);
// `text` without white space at either end. No allocation: a view into `text`.
std::string_view TrimSpace(std::string_view text);

}  // namespace qv::query
