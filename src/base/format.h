#pragma once
// Go-style formatted printing: Sprintf, Sprint, Sprintln, Errorf and their appending forms.
//
// The formats are the ones of the messages this agent prints, taken as they stand: the verbs
// %v %+v %#v %T %d %b %o %O %x %X %c %q %U %s %t %e %E %f %F %g %G %p %w %%, the flags "+-# 0",
// widths, precisions, '*' and explicit argument indexes "%[2]d", with the same output, including the
// texts for mistakes: "%!d(string=hi)" for a wrong verb, "%!d(MISSING)" for a missing argument,
// "%!(EXTRA int=3)" for arguments left over, "%!(NOVERB)", "%!d(BADINDEX)", "%!(BADWIDTH)".
//
// Argument types:
//  - integers of every width (char, signed char and unsigned char are bytes: %v and %d print the number,
//    %c the character), bool, float (a 32-bit float) and double;
//  - text: std::string, std::string_view, const char* and string literals;
//  - qv::Error: %v %s %q %x print Message(); an empty error prints "<nil>" for %v (and "%!s(<nil>)" for
//    other verbs, as a nil error interface does);
//  - ranges (std::vector, std::span, std::array, ...) of any supported type: "[a b c]" for %v, each element
//    with the verb, so %q quotes each string; ranges of bytes are text for %s %q %x %X;
//    std::map and std::unordered_map: "map[k1:v1 k2:v2]" with the keys in order;
//  - std::chrono durations: the duration text of base/duration.h for %v %s ("1.5s"), nanoseconds for %d;
//  - std::chrono::system_clock::time_point: "2006-01-02 15:04:05.999999999 -0700 MST" in local time;
//  - std::optional (empty prints "<nil>"), raw and smart pointers ("<nil>", "&{...}" for a record,
//    else the address);
//  - user types, through one of these members (or, for an enum, a free function found by lookup
//    in the enum's namespace):
//      std::string String() const;        // like a Go Stringer: used by %v %+v %s %q %x %X
//      std::string String(E e);           // the same for an enum E; %d still prints the number
//      std::string GoString() const;      // used by %#v as it stands
//      auto GoFields() const {            // a record: %v "{1 x}", %+v "{A:1 B:x}", %#v `pkg.T{A:1, B:"x"}`
//        return qv::GoStruct("pkg.T", {"A", "B"}, a_, b_);
//      }
//    A type with both String() and GoFields() prints String() for the text verbs and its fields for
//    %#v and for the other verbs (so %d prints numeric fields). %T and the mistake texts name a record
//    by GoStruct's type name when the record is default-constructible, else by its C++ name. An
//    exception thrown by String() prints as "%!v(PANIC=String method: <what>)".
//
// %w is for Errorf only; elsewhere it is a wrong verb. %#v prints an error as
// &errors.errorString{s:"text"}, also inside records and lists (never as an address).
//
// Thread safety: every function may be called from any thread at the same time. Formatting uses a
// per-thread scratch buffer; Appendf writes into the caller's string and allocates only when that
// string must grow.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv {

// The fields of a record for Go-style struct printing; build it with GoStruct inside GoFields().
// It holds references to the record's members and lives only for one formatting call.
template <std::size_t N, class... V>
struct GoStructView {
  std::string_view type_name;
  std::array<std::string_view, N> names;
  std::tuple<const V&...> values;
};

// GoStruct("pkg.Type", {"Name", "Age"}, name_, age_): the names must match the values one to one.
template <std::size_t N, class... V>
GoStructView<N, V...> GoStruct(std::string_view type_name, const char* const (&names)[N],
                               const V&... values) {
  static_assert(N == sizeof...(V), "GoStruct: one name per value");
  GoStructView<N, V...> view{type_name, {}, std::tuple<const V&...>(values...)};
  for (std::size_t i = 0; i < N; ++i) view.names[i] = names[i];
  return view;
}

namespace fmt_detail {

class Printer;

// How one argument prints: a pointer to it plus the functions that know its type.
struct Arg {
  const void* value = nullptr;
  // Prints the value with the verb and the printer's current flags.
  void (*format)(Printer& p, const void* value, char32_t verb) = nullptr;
  // Appends the Go name of the type ("int", "string", "[]string", "pkg.T").
  void (*type_name)(std::string& out) = nullptr;
  // For '*' widths and precisions: true and the value when the argument is an integer.
  bool (*to_int)(const void* value, long long* out) = nullptr;
  bool is_string = false;  // a plain string (for Sprint's spacing)
  bool is_error = false;   // a qv::Error (for %w)
  bool is_nil = false;     // an empty qv::Error: prints like a nil interface
};

// The formatting engine. Only the printing functions of this header call it directly.
class Printer {
 public:
  explicit Printer(std::string& out) : buf_(out) {}

  // Formats `fmt` with `args` into the output; returns the index of the first error printed by %w
  // (when wrapping is on) or -1.
  int Printf(std::string_view fmt, std::span<const Arg> args, bool wrap_errors);
  // Go's Print (line false) or Println (line true).
  void Print(std::span<const Arg> args, bool line);

  // Leaf printers, used by the type-specific functions below.
  void Integer(std::uint64_t v, bool is_signed, char32_t verb);
  void Float(double v, int bits, char32_t verb);
  void String(std::string_view s, char32_t verb);
  void Bytes(std::span<const std::uint8_t> b, char32_t verb, void (*type_name)(std::string&));
  void Bool(bool v, char32_t verb);
  void Pointer(const void* ptr, char32_t verb, void (*type_name)(std::string&));
  void ErrorValue(const Error& e, char32_t verb);
  // The text of a user String() method for the string verbs; exceptions are reported in the output.
  template <class F>
  void Stringer(F&& fn, char32_t verb) {
    try {
      String(fn(), verb);
    } catch (const std::exception& e) {
      StringerFailed(verb, e.what());
    } catch (...) {
      StringerFailed(verb, "unknown exception");
    }
  }
  void BadVerb(char32_t verb);

  // Prints an element of a composite value (printValue at depth + 1).
  void Element(const Arg& a, char32_t verb);
  void Write(std::string_view raw) { buf_.append(raw); }
  void WriteByte(char c) { buf_.push_back(c); }
  void WriteTypeName(void (*type_name)(std::string&)) { type_name(buf_); }

  bool sharp_v() const { return sharp_v_; }
  bool plus_v() const { return plus_v_; }
  int depth() const { return depth_; }
  // True while a wrong verb's operand is printed: its raw form is shown, not its String() text.
  bool erroring() const { return erroring_; }
  // True when a user String() applies to this verb (Go's handleMethods).
  bool StringVerb(char32_t verb) const {
    return !erroring_ && !sharp_v_ &&
           (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q');
  }

 private:
  struct Flags {
    bool plus = false, minus = false, sharp = false, space = false, zero = false;
    bool wid_present = false, prec_present = false;
    int wid = 0, prec = 0;
  };

  void PrintArg(const Arg& a, char32_t verb);
  void StringerFailed(char32_t verb, std::string_view what);
  void WritePadding(int n);
  void Pad(std::string_view s);
  void FmtInteger(std::uint64_t u, int base, bool is_signed, char32_t verb, bool upper);
  void Fmt0x64(std::uint64_t v, bool leading0x);
  void FmtFloat(double v, int bits, char32_t verb, int prec);
  void FmtSbx(std::string_view s, bool upper);
  void FmtQ(std::string_view s);
  void FmtC(std::uint64_t c);
  void FmtQc(std::uint64_t c);
  void FmtUnicode(std::uint64_t u);
  std::string_view Truncate(std::string_view s) const;

  std::string& buf_;
  Flags f_;
  bool sharp_v_ = false, plus_v_ = false;
  bool wrap_errors_ = false;
  bool erroring_ = false;
  int depth_ = 0;
  const Arg* arg_ = nullptr;  // the value being printed, for BadVerb
  std::span<const Arg> args_;
  int wrapped_ = -1;
};

std::string FormatDurationText(std::chrono::nanoseconds d);
std::string FormatTimeText(std::chrono::system_clock::time_point t);
void DemangledName(std::string& out, const char* mangled);

// ---- type traits ----

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
struct IsGoStructView : std::false_type {};
template <std::size_t N, class... V>
struct IsGoStructView<GoStructView<N, V...>> : std::true_type {};

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasGoString = requires(const T& t) {
  { t.GoString() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasGoFields = requires(const T& t) {
  {t.GoFields()};
}
&&IsGoStructView<std::remove_cvref_t<decltype(std::declval<const T&>().GoFields())>>::value;
template <class T>
concept EnumWithString = std::is_enum_v<T> && requires(T e) {
  { String(e) } -> std::convertible_to<std::string_view>;
};

template <class T>
concept CharType =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>;

template <class T>
concept StringLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
    (std::is_array_v<T>&& std::is_same_v<std::remove_extent_t<T>, char>);

template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin()->first;
  m.begin()->second;
};

template <class R>
using RangeElem = std::remove_cvref_t<decltype(*std::begin(std::declval<const R&>()))>;

// A range whose elements are ranges of their own type (a file-system path) would print forever.
template <class T>
concept RangeLike = !StringLike<T> && !MapLike<T> && !std::is_array_v<T> && requires(const T& r) {
  std::begin(r);
  std::end(r);
}
&&!std::is_same_v<RangeElem<T>, T>;

template <class T>
concept ContiguousRange = requires(const T& r) {
  std::data(r);
  std::size(r);
};

template <class T>
void FormatValue(Printer& p, const void* v, char32_t verb);
template <class T>
void TypeName(std::string& out);
template <class T>
Arg MakeArg(const T& x);

template <class T>
bool ToInt(const void* v, long long* out) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    const T x = *static_cast<const T*>(v);
    if constexpr (std::is_unsigned_v<T>) {
      if (static_cast<unsigned long long>(x) > static_cast<unsigned long long>(INT64_MAX)) return false;
    }
    *out = static_cast<long long>(x);
    return true;
  } else {
    (void)v;
    (void)out;
    return false;
  }
}

template <class T>
void TypeName(std::string& out) {
  if constexpr (std::is_same_v<T, bool>) {
    out += "bool";
  } else if constexpr (StringLike<T>) {
    out += "string";
  } else if constexpr (CharType<T>) {
    out += std::is_same_v<T, signed char> ? "int8" : "uint8";
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_same_v<T, int>) {
      out += "int";
    } else {
      out += std::is_signed_v<T> ? "int" : "uint";
      out += std::to_string(sizeof(T) * 8);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    out += "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    out += "float64";
  } else if constexpr (std::is_same_v<T, Error>) {
    out += "*errors.errorString";
  } else if constexpr (IsDuration<T>::value) {
    out += "time.Duration";
  } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    out += "time.Time";
  } else if constexpr (HasGoFields<T> && std::is_default_constructible_v<T>) {
    out += T{}.GoFields().type_name;
  } else if constexpr (IsOptional<T>::value) {
    out += '*';
    TypeName<typename T::value_type>(out);
  } else if constexpr (std::is_pointer_v<T>) {
    out += '*';
    TypeName<std::remove_cv_t<std::remove_pointer_t<T>>>(out);
  } else if constexpr (IsSmartPtr<T>::value) {
    out += '*';
    TypeName<std::remove_cv_t<typename T::element_type>>(out);
  } else if constexpr (MapLike<T>) {
    out += "map[";
    TypeName<std::remove_cv_t<typename T::key_type>>(out);
    out += ']';
    TypeName<std::remove_cv_t<typename T::mapped_type>>(out);
  } else if constexpr (IsStdArray<T>::value) {
    out += '[';
    out += std::to_string(std::tuple_size_v<T>);
    out += ']';
    TypeName<typename T::value_type>(out);
  } else if constexpr (RangeLike<T>) {
    out += "[]";
    TypeName<RangeElem<T>>(out);
  } else {
    DemangledName(out, typeid(T).name());
  }
}

template <std::size_t N, class... V>
void FormatStruct(Printer& p, const GoStructView<N, V...>& s, char32_t verb) {
  if (p.sharp_v()) p.Write(s.type_name);
  p.WriteByte('{');
  std::size_t i = 0;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& value) {
          if (i > 0) p.Write(p.sharp_v() ? std::string_view(", ") : std::string_view(" "));
          if (p.plus_v() || p.sharp_v()) {
            p.Write(s.names[i]);
            p.WriteByte(':');
          }
          p.Element(MakeArg(value), verb);
          ++i;
        };
        (one(field), ...);
      },
      s.values);
  p.WriteByte('}');
}

template <class T>
void FormatRange(Printer& p, const T& r, char32_t verb) {
  using E = RangeElem<T>;
  if constexpr (CharType<E> && ContiguousRange<T>) {
    // Contiguous bytes are text for the text verbs, like Go's []byte.
    if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X' || verb == 'v' || verb == 'd') {
      p.Bytes(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(std::data(r)), std::size(r)),
          verb, &TypeName<T>);
      return;
    }
  }
  const bool sharp = p.sharp_v();
  if (sharp) {
    p.WriteTypeName(&TypeName<T>);
    p.WriteByte('{');
  } else {
    p.WriteByte('[');
  }
  bool first = true;
  for (const auto& e : r) {
    if (!first) p.Write(sharp ? std::string_view(", ") : std::string_view(" "));
    first = false;
    p.Element(MakeArg(e), verb);
  }
  p.WriteByte(sharp ? '}' : ']');
}

template <class T>
void FormatMap(Printer& p, const T& m, char32_t verb) {
  using Entry = typename T::value_type;
  const bool sharp = p.sharp_v();
  if (sharp) {
    p.WriteTypeName(&TypeName<T>);
    p.WriteByte('{');
  } else {
    p.Write("map[");
  }
  auto one = [&](const Entry& e, bool first) {
    if (!first) p.Write(sharp ? std::string_view(", ") : std::string_view(" "));
    p.Element(MakeArg(e.first), verb);
    p.WriteByte(':');
    p.Element(MakeArg(e.second), verb);
  };
  if constexpr (requires { typename T::key_compare; }) {
    bool first = true;
    for (const Entry& e : m) {
      one(e, first);
      first = false;
    }
  } else {
    // Unordered maps print in key order, as Go does, so equal maps print alike.
    std::vector<const Entry*> sorted;
    sorted.reserve(m.size());
    for (const Entry& e : m) sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(),
              [](const Entry* a, const Entry* b) { return a->first < b->first; });
    for (std::size_t i = 0; i < sorted.size(); ++i) one(*sorted[i], i == 0);
  }
  p.WriteByte(sharp ? '}' : ']');
}

template <class T>
void FormatValue(Printer& p, const void* v, char32_t verb) {
  const T& x = *static_cast<const T*>(v);
  if constexpr (std::is_same_v<T, bool>) {
    p.Bool(x, verb);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    p.String(x, verb);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    p.String(x != nullptr ? std::string_view(x) : std::string_view("<nil>"), verb);
  } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>) {
    p.String(std::string_view(x, strnlen(x, std::extent_v<T>)), verb);
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    if constexpr (EnumWithString<T>) {
      if (p.StringVerb(verb)) {
        p.Stringer([&] { return String(x); }, verb);
        return;
      }
    }
    p.Integer(static_cast<std::uint64_t>(static_cast<U>(x)), std::is_signed_v<U>, verb);
  } else if constexpr (std::is_integral_v<T>) {
    p.Integer(static_cast<std::uint64_t>(x), std::is_signed_v<T>, verb);
  } else if constexpr (std::is_floating_point_v<T>) {
    p.Float(static_cast<double>(x), std::is_same_v<T, float> ? 32 : 64, verb);
  } else if constexpr (std::is_same_v<T, Error>) {
    p.ErrorValue(x, verb);
  } else if constexpr (IsDuration<T>::value) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(x);
    if (p.StringVerb(verb)) {
      p.String(FormatDurationText(ns), verb);
    } else {
      p.Integer(static_cast<std::uint64_t>(ns.count()), true, verb);
    }
  } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    if (p.StringVerb(verb) || verb == 'v') {
      p.String(FormatTimeText(x), verb);
    } else {
      p.BadVerb(verb);
    }
  } else if constexpr (HasString<T> || HasGoFields<T> || HasGoString<T>) {
    static_assert(HasString<T> || HasGoFields<T>, "a type with GoString() needs String() or GoFields() too");
    if (p.sharp_v()) {
      if constexpr (HasGoString<T>) {
        p.Stringer([&] { return x.GoString(); }, 's');
      } else if constexpr (HasGoFields<T>) {
        FormatStruct(p, x.GoFields(), verb);
      } else {
        p.Stringer([&] { return x.String(); }, 'v');
      }
    } else if constexpr (HasString<T>) {
      if (p.StringVerb(verb)) {
        p.Stringer([&] { return x.String(); }, verb);
      } else if constexpr (HasGoFields<T>) {
        FormatStruct(p, x.GoFields(), verb);
      } else if (p.erroring()) {
        p.Stringer([&] { return x.String(); }, 'v');
      } else {
        p.BadVerb(verb);
      }
    } else {
      FormatStruct(p, x.GoFields(), verb);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (x.has_value()) {
      p.Element(MakeArg(*x), verb);
    } else {
      p.Pointer(nullptr, verb, &TypeName<T>);
    }
  } else if constexpr (std::is_pointer_v<T> || IsSmartPtr<T>::value) {
    const auto* ptr = [&] {
      if constexpr (std::is_pointer_v<T>) {
        return x;
      } else {
        return x.get();
      }
    }();
    using E = std::remove_cv_t<std::remove_pointer_t<decltype(ptr)>>;
    if constexpr (!std::is_void_v<E>) {
      if (ptr != nullptr) {
        if constexpr (HasString<E>) {
          if (p.StringVerb(verb)) {
            p.Element(MakeArg(*ptr), verb);
            return;
          }
        }
        if constexpr (HasGoFields<E> || RangeLike<E> || MapLike<E>) {
          if (p.depth() == 0) {
            p.WriteByte('&');
            p.Element(MakeArg(*ptr), verb);
            return;
          }
        }
      }
    }
    p.Pointer(ptr, verb, &TypeName<T>);
  } else if constexpr (MapLike<T>) {
    FormatMap(p, x, verb);
  } else if constexpr (RangeLike<T>) {
    FormatRange(p, x, verb);
  } else {
    static_assert(sizeof(T) == 0, "qv::Sprintf: no way to print this type (see base/format.h)");
  }
}

template <class T>
Arg MakeArg(const T& x) {
  Arg a;
  a.value = &x;
  a.format = &FormatValue<T>;
  a.type_name = &TypeName<T>;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) a.to_int = &ToInt<T>;
  a.is_string = StringLike<T>;
  if constexpr (std::is_same_v<T, Error>) {
    a.is_error = true;
    a.is_nil = x.IsNil();
  }
  return a;
}

std::string Sprintf(std::string_view fmt, std::span<const Arg> args);
void Appendf(std::string& out, std::string_view fmt, std::span<const Arg> args);
std::string Sprint(std::span<const Arg> args, bool line);
void Append(std::string& out, std::span<const Arg> args, bool line);
Error Errorf(std::string_view fmt, std::span<const Arg> args);

}  // namespace fmt_detail

// Formats like Go's fmt.Sprintf.
template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  const std::array<fmt_detail::Arg, sizeof...(A)> list{fmt_detail::MakeArg(args)...};
  return fmt_detail::Sprintf(fmt, list);
}

// Appends the formatted text to `out` (Go's fmt.Appendf); allocates only when `out` must grow.
template <class... A>
void Appendf(std::string& out, std::string_view fmt, const A&... args) {
  const std::array<fmt_detail::Arg, sizeof...(A)> list{fmt_detail::MakeArg(args)...};
  fmt_detail::Appendf(out, fmt, list);
}

// Go's fmt.Sprint: the operands' %v forms, with a blank between two operands when neither is a string.
template <class... A>
std::string Sprint(const A&... args) {
  const std::array<fmt_detail::Arg, sizeof...(A)> list{fmt_detail::MakeArg(args)...};
  return fmt_detail::Sprint(list, false);
}

// Go's fmt.Sprintln: blanks between all operands and a newline at the end.
template <class... A>
std::string Sprintln(const A&... args) {
  const std::array<fmt_detail::Arg, sizeof...(A)> list{fmt_detail::MakeArg(args)...};
  return fmt_detail::Sprint(list, true);
}

// Appending forms of Sprint and Sprintln.
template <class... A>
void Append(std::string& out, const A&... args) {
  const std::array<fmt_detail::Arg, sizeof...(A)> list{fmt_detail::MakeArg(args)...};
  fmt_detail::Append(out, list, false);
}
template <class... A>
void Appendln(std::string& out, const A&... args) {
  const std::array<fmt_detail::Arg, sizeof...(A)> list{fmt_detail::MakeArg(args)...};
  fmt_detail::Append(out, list, true);
}

// Go's fmt.Errorf: a new error with the formatted text. A qv::Error given to %w prints like %v and
// becomes the cause of the new error (Is() finds it); with several %w the first one is the cause.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  const std::array<fmt_detail::Arg, sizeof...(A)> list{fmt_detail::MakeArg(args)...};
  return fmt_detail::Errorf(fmt, list);
}

}  // namespace qv
