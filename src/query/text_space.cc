/*
 * Finds and strips white space at the edges of UTF-8 text. LeadingSpaceLen and TrailingSpaceLen
 * each measure one white-space character at one end, and TrimSpace calls them in loops to peel
 * characters off both ends, narrowing the view without copying.
 */
#include "query/text_space.h"

#include <array>

namespace qv::query {
namespace {

// The UTF-8 encodings of the non-ASCII white-space characters.
constexpr std::array<std::string_view, 18> kUnicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
};
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

// Covers the space character and the byte range from tab through carriage return.
bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::size_t LeadingSpaceLen(std::string_view text) {
  if (text.empty()) return 0;
  if (asciiSpace(text.front())) return 1;
  // Every table entry is multi-byte and starts with a byte of 0x80 or above, so a non-space ASCII
  // byte can start none of them and the scan is skipped.
  if (static_cast<unsigned char>(text.front()) < 0x80) return 0;
  for (std::string_view s : kUnicodeSpaces) {
    if (text.starts_with(s)) return s.size();
  }
  return text.starts_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

std::size_t TrailingSpaceLen(std::string_view text) {
  if (text.empty()) return 0;
  if (asciiSpace(text.back())) return 1;
  // The last byte of a multi-byte character is never ASCII, so the same 0x80 cut-off rules out a
  // table match at the end.
  if (static_cast<unsigned char>(text.back()) < 0x80) return 0;
  for (std::string_view s : kUnicodeSpaces) {
    if (text.ends_with(s)) return s.size();
  }
  return text.ends_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

// Each pass removes one character, so a run such as "\t \r\n" takes four passes; an all-space
// input ends as an empty view.
std::string_view TrimSpace(std::string_view text) {
  while (std::size_t n = LeadingSpaceLen(text)) text.remove_prefix(n);
  while (std::size_t n = TrailingSpaceLen(text)) text.remove_suffix(n);
  return text;
}

}  // namespace qv::query
