// Booleans, pointers, errors, composite elements, and the duration, time and type-name text of values.
#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/duration.h"
#include "base/format.h"
#include "base/format_internal.h"
#include "base/time_text.h"

namespace qv {
namespace fmt_detail {

// Only %t and %v are accepted; any other verb goes to BadVerb.
void Printer::Bool(bool v, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(v ? "true" : "false");
  } else {
    BadVerb(verb);
  }
}

void Printer::Pointer(const void* ptr, char32_t verb, void (*type_name)(std::string&)) {
  const auto u = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(ptr));
  switch (verb) {
    case 'v':
      if (sharp_v_) {
        buf_.push_back('(');
        type_name(buf_);
        buf_ += ")(";
        // %#v shows the type and address as "(T)(0x…)", or "(T)(nil)" for a null pointer.
        if (u == 0) {
          buf_ += "nil";
        } else {
          Fmt0x64(u, true);
        }
        buf_.push_back(')');
      } else if (u == 0) {
        Pad("<nil>");
      } else {
        // Fmt0x64 gets !f_.sharp, so the # flag drops the "0x" prefix instead of adding it.
        Fmt0x64(u, !f_.sharp);
      }
      return;
    case 'p':
      Fmt0x64(u, !f_.sharp);
      return;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      // The integer verbs print the address as an unsigned number.
      Integer(u, false, verb);
      return;
    default:
      BadVerb(verb);
      return;
  }
}

void Printer::ErrorValue(const Error& e, char32_t verb) {
  if (e.IsNil()) {
    // A nil error inside a list or record; at the top it is handled as a nil argument.
    buf_ += sharp_v_ ? "error(nil)" : "<nil>";
    return;
  }
  const std::string msg = e.Message();
  // %#v renders the error as an errorString record with its message quoted.
  if (sharp_v_) {
    buf_ += "&errors.errorString{s:";
    AppendQuoted(buf_, msg, false);
    buf_.push_back('}');
  } else if (StringVerb(verb)) {
    String(msg, verb);
  } else {
    // Non-string verbs format the message as one element inside "&{…}".
    buf_ += "&{";
    Element(MakeArg(msg), verb);
    buf_.push_back('}');
  }
}

// arg_ and depth_ are swapped around the nested format call and restored afterwards, so the outer
// argument carries on with its own state.
void Printer::Element(const Arg& a, char32_t verb) {
  const Arg* saved = arg_;
  arg_ = &a;
  ++depth_;
  a.format(*this, a.value, verb);
  --depth_;
  arg_ = saved;
}

std::string FormatDurationText(std::chrono::nanoseconds d) { return FormatDuration(d); }

std::string FormatTimeText(std::chrono::system_clock::time_point t) { return TimeString(t); }

void DemangledName(std::string& out, const char* mangled) {
  int status = 0;
  // With no output buffer, __cxa_demangle returns a malloc'd name or null. free handles both, and
  // on failure the mangled text is kept.
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status == 0 && name != nullptr) {
    out += name;
  } else {
    out += mangled;
  }
  std::free(name);
}

}  // namespace fmt_detail
}  // namespace qv
