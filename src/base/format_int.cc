// The integer verbs (%b %c %d %o %O %q %x %X %U %v).
#include <cstdint>
#include <string>

#include "base/format.h"
#include "base/format_internal.h"

namespace qv {
namespace fmt_detail {

// Digits are built from the least significant end into a local buffer. The output then goes to
// buf_ as left blanks, sign, base prefix, precision zeros, digits and right blanks. Zero padding
// is turned into a precision, so the zeros land after the sign and prefix.
void Printer::FmtInteger(std::uint64_t u, int base, bool is_signed, char32_t verb, bool upper) {
  const char* digits = upper ? kUpperDigits : kLowerDigits;
  // The value is reinterpreted as int64 only for signed callers. Unsigned negation then yields the
  // magnitude, even for INT64_MIN: 0x8000000000000000 stays 9223372036854775808, which fits in
  // uint64.
  const bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
  if (negative) u = -u;

  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // Precision 0 and value 0 print nothing but the padding.
    if (prec == 0 && u == 0) {
      // f_.zero is cleared around WritePadding and then restored, so the width is filled with
      // blanks and the caller's flags are left as they were.
      const bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    // The zero flag with a width and no precision pads to the width, and a sign takes one place.
    // %06d of -42 gives prec 5 and zeros 3, so the output is "-00042". The base prefix is not
    // subtracted: %#08x of 255 gives "0x000000ff".
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }

  // The longest output is 64 binary digits for 2^64-1. Index i counts down from the end, so
  // buf[i..] is always the digit string.
  char buf[72];
  int i = sizeof buf;
  switch (base) {
    case 10:
      while (u >= 10) {
        // Multiplying back gives the remainder without a second division.
        const std::uint64_t next = u / 10;
        buf[--i] = static_cast<char>('0' + (u - next * 10));
        u = next;
      }
      break;
    case 16:
      while (u >= 16) {
        buf[--i] = digits[u & 0xF];
        u >>= 4;
      }
      break;
    case 8:
      while (u >= 8) {
        buf[--i] = static_cast<char>('0' + (u & 7));
        u >>= 3;
      }
      break;
    // Any base other than 10, 16 or 8 is printed in binary.
    default:
      while (u >= 2) {
        buf[--i] = static_cast<char>('0' + (u & 1));
        u >>= 1;
      }
      break;
  }
  // The last digit is written even when u is 0, so zero prints as "0". Here u is below the base,
  // so the table gives the right character for every base.
  buf[--i] = digits[u];
  const int ndigits = static_cast<int>(sizeof buf) - i;
  // Zeros fill the gap up to the precision. With prec 5 and the digits "42", zeros is 3.
  const int zeros = prec > ndigits ? prec - ndigits : 0;

  // At most four characters are used: a sign, "0o", and the octal '0'.
  char prefix[5];
  int np = 0;
  if (negative) {
    prefix[np++] = '-';
  } else if (f_.plus) {
    prefix[np++] = '+';
  } else if (f_.space) {
    prefix[np++] = ' ';
  }
  // %O's "0o" comes before the leading zero that # adds to octal: 8 is "0o010" under %#O.
  if (verb == 'O') {
    prefix[np++] = '0';
    prefix[np++] = 'o';
  }
  if (f_.sharp) {
    if (base == 2) {
      prefix[np++] = '0';
      prefix[np++] = 'b';
    } else if (base == 8) {
      // # gives octal a leading '0' only when the number does not already start with one. With #
      // octal, 8 gives "010" and 0 stays "0".
      if (zeros == 0 && buf[i] != '0') prefix[np++] = '0';
    } else if (base == 16) {
      prefix[np++] = '0';
      // digits[16] is 'x' or 'X', following the table chosen by upper.
      prefix[np++] = digits[16];
    }
  }

  const int total = np + zeros + ndigits;
  // When the content is wider than the field, pad is negative and no blanks are written.
  const int pad = f_.wid_present ? f_.wid - total : 0;
  // Zero padding was turned into precision above, so any padding left is blanks.
  if (!f_.minus && pad > 0) buf_.append(static_cast<std::size_t>(pad), ' ');
  buf_.append(prefix, static_cast<std::size_t>(np));
  buf_.append(static_cast<std::size_t>(zeros), '0');
  buf_.append(buf + i, static_cast<std::size_t>(ndigits));
  if (f_.minus && pad > 0) buf_.append(static_cast<std::size_t>(pad), ' ');
}

// This prints unsigned lowercase hex. The # flag is borrowed to choose the "0x" prefix and is
// restored afterwards. Verb 'v' keeps "0o" out, and width and zero flags still apply.
void Printer::Fmt0x64(std::uint64_t v, bool leading0x) {
  const bool sharp = f_.sharp;
  f_.sharp = leading0x;
  FmtInteger(v, 16, false, 'v', false);
  f_.sharp = sharp;
}

// Values above the largest rune print as U+FFFD.
void Printer::FmtC(std::uint64_t c) {
  std::string s;  // at most four bytes: no allocation
  AppendRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
  Pad(s);
}

void Printer::FmtQc(std::uint64_t c) {
  const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  // The + flag is passed as ascii_only, so %+q escapes non-ASCII runes.
  AppendQuotedRune(s, r, f_.plus);
  Pad(s);
}

void Printer::FmtUnicode(std::uint64_t u) {
  // At least four hex digits are printed. A larger precision raises that minimum: 0x41 gives
  // "U+0041".
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  std::string hex;
  // The loop body runs at least once, so 0 still yields one digit.
  for (std::uint64_t v = u;; v >>= 4) {
    hex.insert(hex.begin(), kUpperDigits[v & 0xF]);
    if (v < 16) break;
  }
  std::string s = "U+";
  if (static_cast<int>(hex.size()) < prec) s.append(static_cast<std::size_t>(prec) - hex.size(), '0');
  s += hex;
  // %#U appends the rune itself when it is printable, as in "U+0041 'A'".
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    AppendRune(s, static_cast<char32_t>(u));
    s += '\'';
  }
  const bool old_zero = f_.zero;
  f_.zero = false;
  Pad(s);
  f_.zero = old_zero;
}

void Printer::Integer(std::uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      // %#v prints unsigned values as 0x-prefixed hex and signed values in decimal.
      if (sharp_v_ && !is_signed) {
        Fmt0x64(v, true);
      } else {
        FmtInteger(v, 10, is_signed, verb, false);
      }
      return;
    case 'd':
      FmtInteger(v, 10, is_signed, verb, false);
      return;
    case 'b':
      FmtInteger(v, 2, is_signed, verb, false);
      return;
    case 'o':
    // %O shares base 8. FmtInteger adds "0o" when the verb is 'O'.
    case 'O':
      FmtInteger(v, 8, is_signed, verb, false);
      return;
    case 'x':
      FmtInteger(v, 16, is_signed, verb, false);
      return;
    case 'X':
      FmtInteger(v, 16, is_signed, verb, true);
      return;
    case 'c':
      FmtC(v);
      return;
    case 'q':
      FmtQc(v);
      return;
    case 'U':
      FmtUnicode(v);
      return;
    default:
      BadVerb(verb);
      return;
  }
}

}  // namespace fmt_detail
}  // namespace qv
