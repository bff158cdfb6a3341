/*
 * Small string_view helpers. Split, Fields and TrimSpace return views into the text they are
 * given, so that text must outlive their results.
 */
#include "tcp/text_fields.h"

#include <algorithm>
#include <cctype>

namespace qv::tcp {

namespace {
// The six ASCII white-space characters, tested directly. No byte above 127 counts as space.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::vector<std::string_view> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Example: Split("a,,b", ",") gives "a", "" and "b". Each search starts just after the previous
  // separator.
  for (std::size_t at; (at = text.find(sep, start)) != std::string_view::npos; start = at + sep.size()) {
    out.push_back(text.substr(start, at - start));
  }
  // The piece after the last separator is always added. That gives n + 1 pieces, and one empty
  // piece for an empty text.
  out.push_back(text.substr(start));
  return out;
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !isSpace(text[j])) ++j;
    // Trailing white space leaves i equal to j at the end, so no empty field is added.
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool IsHexDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace qv::tcp
