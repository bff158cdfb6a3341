/*
 * Formats doubles and durations as text and fills the plain adaptors from text. Each Set parses
 * first and writes through target_ only on success, so a rejected text leaves the program's
 * variable unchanged.
 */
#include "config/value.h"

#include <charconv>
#include <cmath>
#include <string>

#include "base/duration.h"

namespace qv::config {

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Shortest round-trip digits in scientific form, e.g. "1.234567e+06"; reshaped below.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mant = sci.substr(0, e_pos);
  std::string out;
  if (!mant.empty() && mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // Skips the 'e' and an optional '+'; from_chars itself accepts the '-', so "1.5e-05" gives -5.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // Outside this range the scientific text is kept as produced, so 1e6 shows as "1e+06".
  if (exp < -4 || exp >= 6) {
    out.append(mant);
    out.append(sci.substr(e_pos));
    return out;
  }
  const int n = static_cast<int>(digits.size());
  // For example, 0.000123 has digits "123" and exponent -4, giving "0." plus three zeros plus
  // "123".
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits);
  } else if (n <= exp + 1) {
    out.append(digits);
    out.append(static_cast<std::size_t>(exp + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exp + 1));
  }
  return out;
}

std::string FormatBool(bool v) { return v ? "true" : "false"; }

Result<std::chrono::nanoseconds> ParseDurationValue(std::string_view s) {
  const auto r = qv::ParseDuration(s);
  // Any failure is reported as ErrParse, and the duration parser's own error is dropped.
  if (r.err) return {std::chrono::nanoseconds{0}, ErrParse()};
  return {r.value, {}};
}

std::string FormatDurationValue(std::chrono::nanoseconds d) { return qv::FormatDuration(d); }

Error BoolValue::Set(std::string_view text) {
  const Result<bool> r = ParseBool(text);
  if (r.err) return r.err;
  *target_ = r.value;
  return {};
}

Error FloatValue::Set(std::string_view text) {
  const Result<double> r = ParseFloat(text);
  if (r.err) return r.err;
  *target_ = r.value;
  return {};
}

Error DurationValue::Set(std::string_view text) {
  const Result<std::chrono::nanoseconds> r = ParseDurationValue(text);
  if (r.err) return r.err;
  *target_ = r.value;
  return {};
}

}  // namespace qv::config
