/*
 * Converts option texts into booleans, integers and doubles. ParseUint reads integers digit by
 * digit, and ParseInt reuses it after removing the sign. For floats, infinity and NaN spellings
 * are handled first. Other float texts are checked for shape, stripped of "_" and handed to
 * strtod. Underscore placement is checked by underscoreOK only when a text contains one.
 */
#include "config/number_text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace qv::config {
namespace {

// Setting the 0x20 bit turns an upper-case ASCII letter into lower case and leaves digits
// unchanged; callers compare only against lower-case letters.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// "_" may only stand between two digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // `saw` records the last kind of character met: "^" for the start, "0" for a digit or base
  // prefix, "_" for an underscore, "!" for anything else. So "1_000" passes, while "_1", "1__0"
  // and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::size_t commonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  std::size_t n = 0;
  while (n < s.size() && n < prefix.size() && lower(s[n]) == prefix[n]) ++n;
  return n;
}

// Infinity and NaN spelled out; true when the whole text is one of them.
bool special(std::string_view s, double* out) {
  if (s.empty()) return false;
  double sign = 1;
  std::size_t nsign = 0;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    nsign = 1;
    s.remove_prefix(1);
    if (s.empty() || lower(s[0]) != 'i') return false;
  }
  if (s.empty()) return false;
  if (lower(s[0]) == 'i') {
    std::size_t n = commonPrefixLenIgnoreCase(s, "infinity");
    // Only "inf" or the full "infinity" count: "infin" is cut to 3 matched letters, which no
    // longer equals its length.
    if (n > 3 && n < 8) n = 3;
    if ((n == 3 || n == 8) && n == s.size()) {
      *out = sign * std::numeric_limits<double>::infinity();
      return true;
    }
    return false;
  }
  // A sign is allowed only before an infinity, so "-nan" is rejected.
  if (nsign == 0 && lower(s[0]) == 'n' && s.size() == 3 && commonPrefixLenIgnoreCase(s, "nan") == 3) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return false;
}

// True when the whole text is a float literal: sign, decimal or 0x-prefixed hexadecimal mantissa with
// an optional point, an exponent ("e", or "p" which hexadecimal requires), "_" between digits.
bool wellFormedFloat(std::string_view s) {
  std::size_t i = 0;
  if (s.empty()) return false;
  if (s[i] == '+' || s[i] == '-') ++i;
  bool hex = false;
  char exp_char = 'e';
  // Needs at least one character after "0x"; hexadecimal then uses "p" for its exponent.
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    exp_char = 'p';
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      continue;
    }
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawdigits = true;
      continue;
    }
    break;
  }
  if (!sawdigits) return false;
  if (i < s.size() && lower(s[i]) == exp_char) {
    ++i;
    if (i >= s.size()) return false;
    if (s[i] == '+' || s[i] == '-') ++i;
    // The exponent needs a digit right after its optional sign, so "1e_5" and "1e+" fail.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    // A hexadecimal mantissa without a "p" exponent, such as "0x1.8", is malformed.
    return false;
  }
  if (i != s.size()) return false;
  return !underscores || underscoreOK(s);
}

}  // namespace

const Error& ErrParse() {
  static const Error e = Error::New("parse error");
  return e;
}

const Error& ErrRange() {
  static const Error e = Error::New("value out of range");
  return e;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return {true, {}};
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return {false, {}};
  return {false, ErrParse()};
}

Result<std::uint64_t> ParseUint(std::string_view s, int bits) {
  if (s.empty()) return {0, ErrParse()};
  const std::string_view s0 = s;
  unsigned base = 10;
  // A leading "0" followed by anything but b, o or x means octal, and only the "0" is removed:
  // "017" is 15, and "08" fails at "8". The prefixes need a character after them, so "0x" is read
  // as octal and fails at "x".
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const std::uint64_t max_val = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  // Once n reaches cutoff, n * base would pass 2^64. The check below catches a carry from adding d
  // and any value above the `bits` limit: "256" with 8 bits gives 250 + 6 > 255, so the result is
  // 255 with the range error.
  const std::uint64_t cutoff = ~std::uint64_t{0} / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return {0, ErrParse()};
    }
    if (d >= base) return {0, ErrParse()};
    if (n >= cutoff) return {max_val, ErrRange()};
    n *= base;
    const std::uint64_t n1 = n + d;
    if (n1 < n || n1 > max_val) return {max_val, ErrRange()};
    n = n1;
  }
  // Underscore placement is judged on the whole text including its prefix, after every digit has
  // been read.
  if (underscores && !underscoreOK(s0)) return {0, ErrParse()};
  return {n, {}};
}

Result<std::int64_t> ParseInt(std::string_view s, int bits) {
  if (s.empty()) return {0, ErrParse()};
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  const Result<std::uint64_t> un = ParseUint(s, bits);
  // A range error from ParseUint carries the `bits`-bit maximum, which the checks below turn into
  // the signed limit.
  if (un.err && !(un.err == ErrRange())) return {0, un.err};
  // With 8 bits, cutoff is 128: "127" and "-128" fit, "128" gives 127, and "-129" gives -128, each
  // with the range error.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (!neg && un.value >= cutoff) return {static_cast<std::int64_t>(cutoff - 1), ErrRange()};
  if (neg && un.value > cutoff) return {static_cast<std::int64_t>(-cutoff), ErrRange()};
  // Negation in unsigned arithmetic keeps the most negative value representable.
  const std::uint64_t v = neg ? ~un.value + 1 : un.value;
  return {static_cast<std::int64_t>(v), {}};
}

Result<double> ParseFloat(std::string_view s) {
  double v = 0;
  if (special(s, &v)) return {v, {}};
  if (!wellFormedFloat(s)) return {0, ErrParse()};
  std::string clean;
  clean.reserve(s.size());
  for (const char c : s) {
    if (c != '_') clean.push_back(c);
  }
  errno = 0;
  char* end = nullptr;
  v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return {0, ErrParse()};
  // Only overflow to infinity is a range error; underflow also sets ERANGE, but its small result
  // is kept.
  if (errno == ERANGE && std::isinf(v)) return {v, ErrRange()};
  return {v, {}};
}

}  // namespace qv::config
