/*
 * Implements printf-style and print-style formatting over type-erased Arg values. Each entry point
 * builds a Printer over a target string. Sprintf, Sprint and Errorf write into a per-thread
 * Scratch buffer and copy it out; Appendf and Append write straight into the caller's string.
 * Printf walks the format and parses flags, an optional [n] index, a width and a precision (each
 * literal or taken from an argument with '*'), and a verb. It then hands each argument to
 * PrintArg, which calls the Arg's format callback. Errors are written inline as %!verb(...)
 * markers rather than stopping the output.
 */
#include "base/format.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/format_internal.h"

namespace qv {
namespace fmt_detail {
namespace {

// The thread's reusable output buffer; a nested call (a String() method that formats) gets its own.
class Scratch {
 public:
  // The first Scratch on a thread takes the shared buffer; one made while that buffer is busy uses
  // its own string so that the outer output is not overwritten.
  Scratch() {
    if (!tls_busy_) {
      tls_busy_ = true;
      buf_ = &tls_buf_;
      buf_->clear();
    } else {
      buf_ = &own_;
    }
  }
  ~Scratch() {
    if (buf_ == &tls_buf_) {
      // One huge message should not pin its memory for the life of the thread.
      if (tls_buf_.capacity() > kKeep) std::string().swap(tls_buf_);
      // Only the owner of the shared buffer clears the busy flag.
      tls_busy_ = false;
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string& str() { return *buf_; }

 private:
  static constexpr std::size_t kKeep = std::size_t{64} * 1024;
  static thread_local std::string tls_buf_;
  static thread_local bool tls_busy_;
  std::string* buf_;
  std::string own_;
};

thread_local std::string Scratch::tls_buf_;
thread_local bool Scratch::tls_busy_ = false;

// Reads the decimal digits of s from start up to end. Example: "12x" gives num 12, newi at 'x' and
// true. No digits gives false, and a number over kMaxWidth gives 0 with newi at end.
bool ParseNum(std::string_view s, std::size_t start, std::size_t end, int* num, std::size_t* newi) {
  *num = 0;
  bool isnum = false;
  std::size_t i = start;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before each multiply, so the value cannot grow far past kMaxWidth.
    if (*num > kMaxWidth) {
      *num = 0;
      *newi = end;
      return false;
    }
    *num = *num * 10 + (s[i] - '0');
    isnum = true;
  }
  *newi = i;
  return isnum;
}

}  // namespace

// ---- the printer ----

void Printer::WritePadding(int n) {
  if (n <= 0) return;
  // Zero padding is used only when the output is right-aligned.
  buf_.append(static_cast<std::size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf_.append(s);
    return;
  }
  // Example: wid 6 and a RuneCount of 4 pad with 2 characters; a negative result pads with
  // nothing.
  const int width = f_.wid - RuneCount(s);
  if (!f_.minus) {
    WritePadding(width);
    buf_.append(s);
  } else {
    buf_.append(s);
    WritePadding(width);
  }
}

std::string_view Printer::Truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  int n = f_.prec;
  for (std::size_t i = 0; i < s.size();) {
    // The precision counts characters: a byte below 0x80 counts as one, and a larger byte advances
    // by the width DecodeRune reports. Example: precision 2 on "abc" gives "ab".
    if (--n < 0) return s.substr(0, i);
    std::size_t width = 1;
    if (static_cast<unsigned char>(s[i]) >= 0x80) DecodeRune(s.substr(i), &width);
    i += width;
  }
  return s;
}

void Printer::StringerFailed(char32_t verb, std::string_view what) {
  buf_ += "%!";
  AppendRune(buf_, verb);
  buf_ += "(PANIC=String method: ";
  buf_ += what;
  buf_.push_back(')');
}

void Printer::BadVerb(char32_t verb) {
  buf_ += "%!";
  AppendRune(buf_, verb);
  buf_.push_back('(');
  if (arg_ != nullptr && !arg_->is_nil) {
    arg_->type_name(buf_);
    buf_.push_back('=');
    const bool was_erroring = erroring_;
    // Marks that a bad argument is being printed with %v while it is written, then restores the
    // previous state for nested calls.
    erroring_ = true;
    arg_->format(*this, arg_->value, 'v');
    erroring_ = was_erroring;
  } else {
    buf_ += "<nil>";
  }
  buf_.push_back(')');
}

void Printer::PrintArg(const Arg& a, char32_t verb) {
  arg_ = &a;
  depth_ = 0;
  if (a.is_nil) {
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(verb);
    }
    return;
  }
  if (verb == 'T') {
    // The type name is built in a reusable per-thread string so that Truncate and Pad can apply to
    // it.
    thread_local std::string name;
    name.clear();
    a.type_name(name);
    Pad(Truncate(name));
    return;
  }
  if (verb == 'w') {
    if (!a.is_error || !wrap_errors_) {
      BadVerb(verb);
      return;
    }
    // Only the first %w argument's index is recorded; any later one is still printed as %v.
    if (wrapped_ < 0) wrapped_ = static_cast<int>(&a - args_.data());
    verb = 'v';
  }
  a.format(*this, a.value, verb);
}

// Returns the index of the argument that %w wrapped, or -1 when there is none.
int Printer::Printf(std::string_view format, std::span<const Arg> a, bool wrap_errors) {
  args_ = a;
  wrap_errors_ = wrap_errors;
  wrapped_ = -1;
  const std::size_t end = format.size();
  std::size_t arg_num = 0;
  bool reordered = false;

  // "[n]" at i: moves arg_num to argument n (1-based) and reports whether there was an index.
  bool good_arg_num = true;
  // Example: "[2]d" with three arguments finds ']' at j=2, parses n=2, moves past "[2]" and sets
  // arg_num to 1. An index that does not parse or is out of range clears good_arg_num; without a
  // closing ']' only the '[' is skipped.
  auto arg_number = [&](std::size_t i, std::size_t* newi) -> bool {
    *newi = i;
    if (i >= end || format[i] != '[') return false;
    reordered = true;
    const std::string_view rest = format.substr(i);
    if (rest.size() >= 3) {
      for (std::size_t j = 1; j < rest.size(); ++j) {
        if (rest[j] != ']') continue;
        int n;
        std::size_t after;
        const bool ok = ParseNum(rest, 1, j, &n, &after) && after == j;
        *newi = i + j + 1;
        if (ok && n >= 1 && static_cast<std::size_t>(n) <= a.size()) {
          arg_num = static_cast<std::size_t>(n - 1);
          return true;
        }
        good_arg_num = false;
        return ok;
      }
    }
    *newi = i + 1;
    good_arg_num = false;
    return false;
  };
  // Consumes the argument whether or not it yields an integer within plus or minus kMaxWidth.
  auto int_from_arg = [&](int* num) -> bool {
    bool is_int = false;
    *num = 0;
    if (arg_num < a.size()) {
      long long v = 0;
      if (a[arg_num].to_int != nullptr && a[arg_num].to_int(a[arg_num].value, &v) && v >= -kMaxWidth &&
          v <= kMaxWidth) {
        *num = static_cast<int>(v);
        is_int = true;
      }
      ++arg_num;
    }
    return is_int;
  };

  for (std::size_t i = 0; i < end;) {
    good_arg_num = true;
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      buf_.append(format.substr(i));
      break;
    }
    buf_.append(format.substr(i, pct - i));
    i = pct + 1;

    // Flags apply to one verb and are reset for each '%'.
    f_ = Flags{};
    sharp_v_ = plus_v_ = false;
    bool done = false;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        // A '0' after '-' has no effect, because left alignment pads with spaces.
        f_.zero = !f_.minus;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // The common case: flags and a lower-case verb, no width, precision or index.
        if (c >= 'a' && c <= 'z' && arg_num < a.size()) {
          if (c == 'v') {
            // For 'v', '#' and '+' move into sharp_v_ and plus_v_, so the formatter sees the %#v
            // or %+v form instead of the numeric flags.
            sharp_v_ = f_.sharp;
            f_.sharp = false;
            plus_v_ = f_.plus;
            f_.plus = false;
          }
          PrintArg(a[arg_num], static_cast<char32_t>(c));
          ++arg_num;
          ++i;
          done = true;
        }
        break;
      }
    }
    if (done) continue;

    bool after_index = arg_number(i, &i);

    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = int_from_arg(&f_.wid);
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      // A negative width from '*' means left alignment: -5 becomes width 5 with the minus flag.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      f_.wid_present = ParseNum(format, i, end, &f_.wid, &i);
      if (after_index && f_.wid_present) good_arg_num = false;  // "%[3]2d"
    }

    // A '.' counts as a precision only when at least one character follows it.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num = false;  // "%[3].2d"
      after_index = arg_number(i, &i);
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = int_from_arg(&f_.prec);
        // A negative precision from '*' is treated as absent and reported as BADPREC.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        f_.prec_present = ParseNum(format, i, end, &f_.prec, &i);
        // A '.' with no digits, as in "%.f", means precision 0.
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    // The index may also appear just before the verb, as in "%[2]d".
    if (!after_index) after_index = arg_number(i, &i);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    std::size_t size = 1;
    // A verb at or above 0x80 is decoded as a multibyte rune, and i advances by its length.
    if (verb >= 0x80) verb = DecodeRune(format.substr(i), &size);
    i += size;

    if (verb == '%') {
      buf_.push_back('%');  // takes no operand and ignores width and precision
    } else if (!good_arg_num) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(BADINDEX)";
    } else if (arg_num >= a.size()) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'v') {
        sharp_v_ = f_.sharp;
        f_.sharp = false;
        plus_v_ = f_.plus;
        f_.plus = false;
      }
      PrintArg(a[arg_num], verb);
      ++arg_num;
    }
  }

  // Arguments used out of order may be left over on purpose; otherwise report the extras.
  if (!reordered && arg_num < a.size()) {
    // Extra arguments are printed with plain %v, free of the last verb's flags.
    f_ = Flags{};
    sharp_v_ = plus_v_ = false;
    buf_ += "%!(EXTRA ";
    for (std::size_t k = arg_num; k < a.size(); ++k) {
      if (k > arg_num) buf_ += ", ";
      if (a[k].is_nil) {
        buf_ += "<nil>";
      } else {
        a[k].type_name(buf_);
        buf_.push_back('=');
        PrintArg(a[k], 'v');
      }
    }
    buf_.push_back(')');
  }
  return wrapped_;
}

void Printer::Print(std::span<const Arg> args, bool line) {
  args_ = args;
  f_ = Flags{};
  sharp_v_ = plus_v_ = false;
  bool prev_string = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const bool is_string = args[k].is_string;
    // In line mode every argument after the first is preceded by a space; otherwise a space goes
    // only between two arguments that are both not strings. Example: 1,2 gives "1 2", and "a",1
    // gives "a1".
    if (k > 0 && (line || (!is_string && !prev_string))) buf_.push_back(' ');
    PrintArg(args[k], 'v');
    prev_string = is_string;
  }
  if (line) buf_.push_back('\n');
}

// ---- entry points ----

std::string Sprintf(std::string_view fmt, std::span<const Arg> args) {
  Scratch s;
  Printer(s.str()).Printf(fmt, args, false);
  // The returned string is copied before Scratch's destructor releases the buffer.
  return s.str();
}

void Appendf(std::string& out, std::string_view fmt, std::span<const Arg> args) {
  Printer(out).Printf(fmt, args, false);
}

std::string Sprint(std::span<const Arg> args, bool line) {
  Scratch s;
  Printer(s.str()).Print(args, line);
  return s.str();
}

void Append(std::string& out, std::span<const Arg> args, bool line) { Printer(out).Print(args, line); }

Error Errorf(std::string_view fmt, std::span<const Arg> args) {
  Scratch s;
  const int wrapped = Printer(s.str()).Printf(fmt, args, true);
  if (wrapped >= 0) {
    // %w accepts only arguments marked is_error, and their value is read here as an Error to
    // become the cause.
    return Error::Wrap(*static_cast<const Error*>(args[static_cast<std::size_t>(wrapped)].value), s.str());
  }
  return Error::New(s.str());
}

}  // namespace fmt_detail
}  // namespace qv
