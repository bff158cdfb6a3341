/*
 * Parses dotted versions. Split breaks the text at dots and counts the pieces, ParseComponent
 * checks each piece, and Join writes the canonical text. Padded parses that text again so that
 * Compare can order versions with a plain string comparison.
 */
#include "host/version.h"

#include <array>
#include <charconv>

namespace qv::host {
namespace {

constexpr int kMaxComponent = 9999;

Error Invalid(std::string_view text) {
  return Error::New("invalid version string '" + std::string(text) + "'");
}

// One component: decimal digits only, 0..9999.
bool ParseComponent(std::string_view s, int& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // Leading zeros are allowed, so skip them before the range check to avoid overflow on long runs.
  auto first = s.find_first_not_of('0');
  if (first == std::string_view::npos) {
    out = 0;
    return true;
  }
  s.remove_prefix(first);
  // Once the zeros are stripped, more than four digits means at least 10000, so the piece fails
  // without being parsed; four digits always fit in an int.
  if (s.size() > 4) return false;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return out <= kMaxComponent;
}

std::string Join(const std::array<int, 3>& c) {
  return std::to_string(c[0]) + "." + std::to_string(c[1]) + "." + std::to_string(c[2]);
}

// Splits at "."; the first four pieces are returned and `count` is the number of pieces in the text.
std::array<std::string_view, 4> Split(std::string_view text, std::size_t& count) {
  std::array<std::string_view, 4> parts{};
  count = 0;
  while (true) {
    auto dot = text.find('.');
    // Pieces after the fourth are only counted: "1.2.3.4.5" stores four pieces and sets count to
    // 5.
    if (count < parts.size()) parts[count] = text.substr(0, dot);
    ++count;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

Result<Version> Version::New(std::string_view text) {
  std::size_t count = 0;
  auto parts = Split(text, count);
  std::array<int, 3> c{};
  // Exactly three pieces are required; "1.2." has three, but its empty third piece fails in the
  // loop below.
  if (count != 3) return {{}, Invalid(text)};
  for (int i = 0; i < 3; ++i) {
    if (!ParseComponent(parts[i], c[i])) return {{}, Invalid(text)};
  }
  return {Version(Join(c)), {}};
}

Result<Version> Version::NewGeneric(std::string_view text) {
  auto cut = text.find_first_not_of("0123456789.");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  std::size_t count = 0;
  auto parts = Split(text, count);
  std::array<int, 3> c{};
  // Pieces after the third are ignored and missing ones stay 0. An empty cut text, as from "v1",
  // leaves a single empty piece and fails.
  for (std::size_t i = 0; i < 3 && i < count; ++i) {
    if (!ParseComponent(parts[i], c[i])) return {{}, Invalid(text)};
  }
  return {Version(Join(c)), {}};
}

Error Version::Set(std::string_view text) {
  auto [v, err] = New(text);
  if (err) return err;
  *this = std::move(v);
  return {};
}

std::string Version::Padded(int width) const {
  if (width < 1) width = 4;
  std::array<int, 3> c{};
  std::size_t count = 0;
  auto parts = Split(text_, count);
  // The default version's empty text parses as nothing, so its components stay 0 and it pads to
  // "0000.0000.0000".
  for (std::size_t i = 0; i < 3 && i < count; ++i) ParseComponent(parts[i], c[i]);
  std::string out;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) out += '.';
    std::string n = std::to_string(c[i]);
    if (static_cast<int>(n.size()) < width) out.append(static_cast<std::size_t>(width) - n.size(), '0');
    out += n;
  }
  return out;
}

int Compare(const Version& a, const Version& b) {
  // Components have at most four digits, so at the default width the padded texts compare in
  // numeric order: "0002.0010.0000" sorts before "0010.0000.0000".
  int r = a.Padded().compare(b.Padded());
  return r > 0 ? 1 : r < 0 ? -1 : 0;
}

}  // namespace qv::host
