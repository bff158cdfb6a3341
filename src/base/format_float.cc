// The float verbs (%b %e %E %f %F %g %G %x %X %v), converted as Go's strconv does.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/format.h"
#include "base/format_internal.h"

namespace qv {
namespace fmt_detail {
namespace {

// ---- floating point, as Go's strconv.AppendFloat ----

// The shortest (prec < 0) or rounded (prec significant digits) decimal digits of |v| and the position
// of the decimal point: v = 0.d1d2d3... * 10^dp. Zero has no digits.
constexpr int kMaxDigits = 800;
struct Digits {
  char d[kMaxDigits];
  int nd = 0;
  int dp = 0;
};

void DecimalDigits(double v, int bits, int prec, Digits* out) {
  out->nd = 0;
  out->dp = 0;
  if (v == 0) return;
  // A double has at most 767 significant decimal digits; any more asked for are zeros.
  const int asked = std::min(prec - 1, kMaxDigits - 1);
  char tmp[kMaxDigits + 16];
  const double a = std::fabs(v);
  std::to_chars_result res;
  if (bits == 32) {
    const auto f = static_cast<float>(a);
    res = prec < 0 ? std::to_chars(tmp, tmp + sizeof tmp, f, std::chars_format::scientific)
                   : std::to_chars(tmp, tmp + sizeof tmp, f, std::chars_format::scientific, asked);
  } else {
    res = prec < 0 ? std::to_chars(tmp, tmp + sizeof tmp, a, std::chars_format::scientific)
                   : std::to_chars(tmp, tmp + sizeof tmp, a, std::chars_format::scientific, asked);
  }
  const std::string_view text(tmp, static_cast<std::size_t>(res.ptr - tmp));
  const std::size_t e = text.find('e');
  for (std::size_t i = 0; i < e; ++i) {
    if (text[i] != '.') out->d[out->nd++] = text[i];
  }
  int exp = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  out->dp = exp + 1;
  while (out->nd > 0 && out->d[out->nd - 1] == '0') --out->nd;
}

// %e: d.ddddde±dd
void AppendE(std::string& out, const Digits& dg, int prec, char fmt) {
  out.push_back(dg.nd > 0 ? dg.d[0] : '0');
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    const int m = std::min(dg.nd, prec + 1);
    for (; i < m; ++i) out.push_back(dg.d[i]);
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  int exp = dg.nd == 0 ? 0 : dg.dp - 1;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else {
    out += std::to_string(exp);
  }
}

// %f: ddddd.ddddd
void AppendF(std::string& out, const Digits& dg, int prec) {
  if (dg.dp > 0) {
    const int m = std::min(dg.nd, dg.dp);
    out.append(dg.d, static_cast<std::size_t>(m));
    for (int i = m; i < dg.dp; ++i) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      const int j = dg.dp + i - 1;
      out.push_back(j >= 0 && j < dg.nd ? dg.d[j] : '0');
    }
  }
}

// The binary mantissa and exponent of |v|: |v| = mant * 2^(exp - mantbits).
void FloatParts(double v, int bits, std::uint64_t* mant, int* exp, int* mantbits) {
  int biased;
  if (bits == 32) {
    const float fv = static_cast<float>(v);
    std::uint32_t b;
    std::memcpy(&b, &fv, sizeof b);
    *mantbits = 23;
    *mant = b & ((1u << 23) - 1);
    biased = static_cast<int>((b >> 23) & 0xFF);
    *exp = -127;
  } else {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    *mantbits = 52;
    *mant = b & ((std::uint64_t{1} << 52) - 1);
    biased = static_cast<int>((b >> 52) & 0x7FF);
    *exp = -1023;
  }
  if (biased == 0) {
    biased = 1;  // subnormal: no implicit leading bit
  } else {
    *mant |= std::uint64_t{1} << *mantbits;
  }
  *exp += biased;
}

// %b: decimal mantissa "p" binary exponent, as 4503599627370496p-52.
void AppendFloatBits(std::string& out, double v, int bits) {
  std::uint64_t mant;
  int exp, mantbits;
  FloatParts(v, bits, &mant, &exp, &mantbits);
  out += std::to_string(mant);
  out.push_back('p');
  exp -= mantbits;
  if (exp >= 0) out.push_back('+');
  out += std::to_string(exp);
}

// %x: 0x1.yyyyp±dd, the mantissa normalised to a leading 1 (also for subnormals) and rounded to
// `prec` hex digits (half to even) when prec >= 0.
void AppendFloatHex(std::string& out, double v, int bits, int prec, char fmt) {
  std::uint64_t mant;
  int exp, mantbits;
  FloatParts(v, bits, &mant, &exp, &mantbits);
  if (mant == 0) exp = 0;
  mant <<= 60 - mantbits;
  while (mant != 0 && (mant & (std::uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec * 4);
    const std::uint64_t extra = (mant << shift) & ((std::uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (std::uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if ((mant & (std::uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? kUpperDigits : kLowerDigits;
  out.push_back('0');
  out.push_back(fmt);
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    while (mant != 0) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  out.push_back(fmt == 'X' ? 'P' : 'p');
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

// strconv.AppendFloat(v, fmt, prec, bits), with the sign always present (+ or -) for fmtFloat.
void AppendFloat(std::string& out, double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) {
    out += "+NaN";
    return;
  }
  out.push_back(std::signbit(v) ? '-' : '+');
  if (std::isinf(v)) {
    out += "Inf";
    return;
  }
  switch (fmt) {
    case 'b':
      AppendFloatBits(out, std::fabs(v), bits);
      return;
    case 'x':
    case 'X':
      AppendFloatHex(out, std::fabs(v), bits, prec, fmt);
      return;
    default:
      break;
  }
  Digits dg;
  const bool shortest = prec < 0;
  if (fmt == 'f' || fmt == 'F') {
    if (shortest) {
      DecimalDigits(v, bits, -1, &dg);
      AppendF(out, dg, std::max(dg.nd - dg.dp, 0));
      return;
    }
    // The integer part has at most 309 digits; the fraction is exact to any precision.
    thread_local std::string fixed;
    fixed.resize(static_cast<std::size_t>(prec) + 320);
    char* first = fixed.data();
    char* last = first + fixed.size();
    const auto res = bits == 32 ? std::to_chars(first, last, static_cast<float>(std::fabs(v)),
                                                std::chars_format::fixed, prec)
                                : std::to_chars(first, last, std::fabs(v), std::chars_format::fixed, prec);
    out.append(first, res.ptr);
    return;
  }
  if (fmt == 'e' || fmt == 'E') {
    DecimalDigits(v, bits, shortest ? -1 : prec + 1, &dg);
    AppendE(out, dg, shortest ? std::max(dg.nd - 1, 0) : prec, fmt);
    return;
  }
  // %g and %G
  if (prec == 0) prec = 1;
  DecimalDigits(v, bits, shortest ? -1 : prec, &dg);
  int eprec = prec;
  if (shortest) {
    prec = dg.nd;
    eprec = 6;
  } else if (eprec > dg.nd && dg.nd >= dg.dp) {
    eprec = dg.nd;
  }
  const int exp = dg.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > dg.nd) prec = dg.nd;
    AppendE(out, dg, std::max(prec - 1, 0), fmt == 'G' ? 'E' : 'e');
    return;
  }
  if (prec > dg.dp) prec = dg.nd;
  AppendF(out, dg, std::max(prec - dg.dp, 0));
}

}  // namespace

void Printer::FmtFloat(double v, int bits, char32_t verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  thread_local std::string num;
  num.clear();
  AppendFloat(num, v, static_cast<char>(verb), prec, bits);
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are not numbers to pad with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool old_zero = f_.zero;
    f_.zero = false;
    std::string_view s = num;
    if (num[1] == 'N' && !f_.space && !f_.plus) s.remove_prefix(1);
    Pad(s);
    f_.zero = old_zero;
    return;
  }
  // '#' keeps the decimal point and, for %g, the trailing zeros up to the precision.
  if (f_.sharp && verb != 'b') {
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec;
      if (digits == -1) digits = 6;
    }
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (std::size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;
      }
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 counts once
      num.push_back('.');
    }
    while (digits > 0) {
      num.push_back('0');
      --digits;
    }
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      buf_.push_back(num[0]);
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Printer::Float(double v, int bits, char32_t verb) {
  switch (verb) {
    case 'v':
      FmtFloat(v, bits, 'g', -1);
      return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      FmtFloat(v, bits, verb, -1);
      return;
    case 'f':
    case 'e':
    case 'E':
    case 'F':
      FmtFloat(v, bits, verb, 6);
      return;
    default:
      BadVerb(verb);
      return;
  }
}

}  // namespace fmt_detail
}  // namespace qv
