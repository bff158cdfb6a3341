#pragma once
// Pieces the formatting files share: digit tables, limits, UTF-8 and quoting. Only src/base/format*.cc
// include it.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {
namespace fmt_detail {

inline constexpr char kLowerDigits[] = "0123456789abcdefx";
inline constexpr char kUpperDigits[] = "0123456789ABCDEFX";
inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;
// Widths and precisions beyond this are taken as mistakes, not as requests for a megabyte of blanks.
inline constexpr int kMaxWidth = 1000000;

// ---- UTF-8, with the same treatment of invalid input as Go: each bad byte is one RuneError ----

// The rune at the start of non-empty `s` and its length in bytes.
char32_t DecodeRune(std::string_view s, std::size_t* size);
bool ValidRune(char32_t r);
void AppendRune(std::string& out, char32_t r);
int RuneCount(std::string_view s);
bool IsPrint(char32_t r);

// ---- quoting, with the escapes of Go's strconv ----

void AppendQuoted(std::string& out, std::string_view s, bool ascii_only);
void AppendQuotedRune(std::string& out, char32_t r, bool ascii_only);
bool CanBackquote(std::string_view s);

}  // namespace fmt_detail
}  // namespace qv
