// The string and byte-slice verbs (%s %q %x %X %v; %d for bytes).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/format_internal.h"

namespace qv {
namespace fmt_detail {

// Each byte becomes two hex digits. The precision limits the number of bytes, not the number of
// characters. The output width is computed first so that left padding can come before any digit.
// For "ab" under % #x, length is 2 and width starts at 4, is doubled to 8, then gains 1 for the
// separator: "0x61 0x62" is 9 characters.
void Printer::FmtSbx(std::string_view s, bool upper) {
  const char* digits = upper ? kUpperDigits : kLowerDigits;
  int length = static_cast<int>(s.size());
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // Empty input, or a precision of 0, prints only the padding and no "0x".
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_.push_back(' ');
      if (f_.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  // Right padding is used for the - flag, with the same width as the left padding.
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

void Printer::FmtQ(std::string_view s) {
  s = Truncate(s);
  // %#q uses raw backquotes when CanBackquote accepts the text. Without a width the text is
  // written straight into buf_.
  if (f_.sharp && CanBackquote(s)) {
    if (!f_.wid_present) {
      buf_.push_back('`');
      buf_.append(s);
      buf_.push_back('`');
      return;
    }
    std::string q;
    q.reserve(s.size() + 2);
    q.push_back('`');
    q.append(s);
    q.push_back('`');
    Pad(q);
    return;
  }
  if (!f_.wid_present) {
    // The + flag is passed as ascii_only, so %+q escapes non-ASCII.
    AppendQuoted(buf_, s, f_.plus);
    return;
  }
  // The per-thread buffer keeps its capacity between calls. It is cleared first because it still
  // holds the previous text.
  thread_local std::string q;
  q.clear();
  AppendQuoted(q, s, f_.plus);
  Pad(q);
}

void Printer::String(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      // With sharp_v_, %v quotes like %q. Otherwise %v and %s are the same.
      if (sharp_v_) {
        FmtQ(s);
      } else {
        Pad(Truncate(s));
      }
      return;
    case 's':
      Pad(Truncate(s));
      return;
    case 'x':
      FmtSbx(s, false);
      return;
    case 'X':
      FmtSbx(s, true);
      return;
    case 'q':
      FmtQ(s);
      return;
    default:
      BadVerb(verb);
      return;
  }
}

void Printer::Bytes(std::span<const std::uint8_t> b, char32_t verb, void (*type_name)(std::string&)) {
  // The bytes are viewed as characters in place, so the string verbs share the String paths.
  const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  switch (verb) {
    case 'v':
    case 'd':
      if (sharp_v_) {
        // at marks where the type name starts, so only the newly appended text is compared and
        // renamed. The output looks like "[]byte{0x1, 0x2}".
        const std::size_t at = buf_.size();
        type_name(buf_);
        if (std::string_view(buf_).substr(at) == "[]uint8") buf_.replace(at, std::string::npos, "[]byte");
        buf_.push_back('{');
        for (std::size_t i = 0; i < b.size(); ++i) {
          if (i > 0) buf_ += ", ";
          Fmt0x64(b[i], true);
        }
        buf_.push_back('}');
      } else {
        buf_.push_back('[');
        for (std::size_t i = 0; i < b.size(); ++i) {
          if (i > 0) buf_.push_back(' ');
          // Each element goes through FmtInteger with the current flags, so a width applies per
          // element: [1 2].
          FmtInteger(b[i], 10, false, verb, false);
        }
        buf_.push_back(']');
      }
      return;
    case 's':
      Pad(Truncate(s));
      return;
    case 'x':
      FmtSbx(s, false);
      return;
    case 'X':
      FmtSbx(s, true);
      return;
    case 'q':
      FmtQ(s);
      return;
    default:
      BadVerb(verb);
      return;
  }
}

}  // namespace fmt_detail
}  // namespace qv
