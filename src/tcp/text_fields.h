#pragma once
// Small text helpers of the binding and /proc code: Go-like split, fields and trimming.

#include <string>
#include <string_view>
#include <vector>

namespace qv::tcp {

// Every piece between separators (n separators give n + 1 pieces; an empty text gives one empty piece).
std::vector<std::string_view> Split(std::string_view text, std::string_view sep);
// The pieces between runs of white space, none empty.
std::vector<std::string_view> Fields(std::string_view text);
// Without leading and trailing white space.
std::string_view TrimSpace(std::string_view text);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToLower(std::string_view text);
bool IsHexDigits(std::string_view text);  // non-empty, 0-9 a-f A-F only

}  // namespace qv::tcp
