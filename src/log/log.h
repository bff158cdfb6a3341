#pragma once
// The process-wide levelled logger: one level, one output, one line layout.
//
// A line reads "2021/03/22 13:25:28 [INFO] pid[4242] starting": the local date and time (left out when
// the output is the system log, which adds its own), at level SOURCE the base name of the calling source
// file and its line ("log_test.cc:42: "), then the body. The body is "[LEVEL] message", with
// "pid[N] " after the level name when the current level is INFO or more verbose. A line break ends the
// line unless the message already ends with one.
//
// Any thread may log at any time; whole lines are written one at a time and never interleave. The level
// is read without a lock (one relaxed atomic load), so a call at a disabled level costs one integer
// comparison. The plain functions evaluate their arguments before they can test the level; on hot paths
// use the QV_* macros at the end of this file, which test the level first and evaluate nothing otherwise.
//
// Plain forms (Print, Warn, ...) join their operands like a print of several values: one after the
// other, with a blank between two operands only when neither is a string. "f" forms format with
// qv::Sprintf. "ln" forms put a blank between all operands and end with a line break.

#include <array>
#include <atomic>
#include <concepts>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/panic.h"
#include "log/logfile.h"
#include "log/sink.h"

namespace qv::log {

// std::source_location needs a builtin that clang 14 (the fuzzers' compiler) lacks; the fallback
// records the same two facts through the older builtins.
#if defined(__clang__) && __clang_major__ < 15
struct CallSite {
  static constexpr CallSite current(const char* file = __builtin_FILE(),
                                    unsigned line = __builtin_LINE()) noexcept {
    return CallSite{file, line};
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  const char* file_ = "";
  unsigned line_ = 0;
};
#else
using CallSite = std::source_location;
#endif

enum class LogLevel : int {
  kDisabled = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,  // DEBUG plus the source location on every line
};

// "DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"; empty outside 0..7.
std::string_view LevelName(LogLevel level);
// The text form of a level (its name), also what qv::Sprintf prints for %v and %s.
inline std::string String(LogLevel level) { return std::string(LevelName(level)); }

namespace detail {
// The current level; written under the level mutex by SetLevel, read lock-free everywhere.
inline std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};
}  // namespace detail

// Clamps to 0..7. 7 (SOURCE) sets DEBUG and switches the source location on; any other value sets that
// level and switches it off. Callable from any thread.
void SetLevel(int level);
inline void SetLevel(LogLevel level) { SetLevel(static_cast<int>(level)); }

// The current level (never SOURCE: that one reads back as DEBUG with SourceLocation() true).
inline LogLevel Level() { return static_cast<LogLevel>(detail::g_level.load(std::memory_order_relaxed)); }
bool SourceLocation();

// True when a line of `level` would be written.
inline bool Enabled(LogLevel level) {
  return detail::g_level.load(std::memory_order_relaxed) >= static_cast<int>(level);
}

// Replaces the output and returns the previous one; the layout stays as it is. Nothing is lost or
// interleaved: a line being written finishes on the old output first.
std::unique_ptr<Sink> SetOutput(std::unique_ptr<Sink> sink);

// Whether lines start with the local date and time (on by default, off after UseSyslog).
void SetDateTime(bool on);
bool DateTime();

// The clock of the date and time fields (Clock::Real() by default); it must outlive its use. Returns the
// previous one. For tests.
const Clock& SetClock(const Clock& clock);

// Opens the rotating log file at `path` at once and makes it the output, keeping the layout. On an error
// nothing changes and the error is returned.
Error UseLogfile(const std::string& path, const logfile::Options& options);

// Connects to the local system log (the unix socket /dev/log, or /var/run/syslog, /var/run/log) and makes
// it the output: one message per line at priority 6 (informational, facility 0) with `tag`, date and
// time switched off, the source-location setting kept. On an error nothing changes.
Error UseSyslog(const std::string& tag);
// The same with the socket path given (tests; a system log elsewhere).
Error UseSyslogAt(const std::string& socket_path, const std::string& tag);

// Writes one line with `body` as it stands (no level name, no process id added), through the current
// output and layout, whatever the level. For the coded fatal exits, whose line format is their own.
void WriteBody(std::string_view body, const CallSite& where = CallSite::current());
// WriteBody for a line that ends the process. When the output was moved away from standard error (a
// log file, the system log) and the original standard error is a terminal or a pipe, the line goes
// there too, so that whoever started the process sees why it ended.
void WriteFatalBody(std::string_view body, const CallSite& where = CallSite::current());

// The first operand of a plain or "ln" call. It exists to capture the caller's source location while
// keeping the call an ordinary function call; any printable value converts to it implicitly. It refers
// to the value and lives only for the call.
class Operand {
 public:
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Operand>)
      Operand(const T& value, CallSite where = CallSite::current())  // NOLINT: implicit
      : arg_(qv::fmt_detail::MakeArg(value)), where_(where) {}

  const qv::fmt_detail::Arg& Arg() const { return arg_; }
  const CallSite& Where() const { return where_; }

 private:
  qv::fmt_detail::Arg arg_;
  CallSite where_;
};

// The format of an "f" call, with the caller's source location.
struct Format {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Format(
      const S& text, CallSite where = CallSite::current())  // NOLINT: implicit
      : text(text), where(where) {}

  std::string_view text;
  CallSite where;
};

// Flushes standard output and error and ends the process at once with `status`, running no destructor
// or exit handler. Only those two streams are flushed: flushing every stream would wait for the lock of a
// stream another thread is blocked reading (the capture companion's pipe), and the exit would never come.
[[noreturn]] void ExitProcess(int status);

namespace detail {

// Writes the line for a message of `level` (its name goes into the body).
void Emit(LogLevel level, std::string_view message, const CallSite& where);
// A FATAL line that ends the process: also echoed to the original standard error (see WriteFatalBody).
void EmitFatal(std::string_view message, const CallSite& where);

// Sprint (line = false) or Sprintln (line = true) of all operands.
template <class... A>
std::string Join(bool line, const Operand& first, const A&... rest) {
  const std::array<qv::fmt_detail::Arg, 1 + sizeof...(A)> list{first.Arg(), qv::fmt_detail::MakeArg(rest)...};
  return qv::fmt_detail::Sprint(list, line);
}

}  // namespace detail

// ---- Levelled calls. DEBUG lines need level 6, WARN 3, INFO (Print) 4.

template <class... A>
void Debugf(Format format, const A&... args) {
  if (Enabled(LogLevel::kDebug))
    detail::Emit(LogLevel::kDebug, qv::Sprintf(format.text, args...), format.where);
}
template <class... A>
void Debug(Operand first, const A&... rest) {
  if (Enabled(LogLevel::kDebug))
    detail::Emit(LogLevel::kDebug, detail::Join(false, first, rest...), first.Where());
}
template <class... A>
void Debugln(Operand first, const A&... rest) {
  if (Enabled(LogLevel::kDebug))
    detail::Emit(LogLevel::kDebug, detail::Join(true, first, rest...), first.Where());
}

template <class... A>
void Warnf(Format format, const A&... args) {
  if (Enabled(LogLevel::kWarn))
    detail::Emit(LogLevel::kWarn, qv::Sprintf(format.text, args...), format.where);
}
template <class... A>
void Warn(Operand first, const A&... rest) {
  if (Enabled(LogLevel::kWarn))
    detail::Emit(LogLevel::kWarn, detail::Join(false, first, rest...), first.Where());
}
template <class... A>
void Warnln(Operand first, const A&... rest) {
  if (Enabled(LogLevel::kWarn))
    detail::Emit(LogLevel::kWarn, detail::Join(true, first, rest...), first.Where());
}

template <class... A>
void Printf(Format format, const A&... args) {
  if (Enabled(LogLevel::kInfo))
    detail::Emit(LogLevel::kInfo, qv::Sprintf(format.text, args...), format.where);
}
template <class... A>
void Print(Operand first, const A&... rest) {
  if (Enabled(LogLevel::kInfo))
    detail::Emit(LogLevel::kInfo, detail::Join(false, first, rest...), first.Where());
}
template <class... A>
void Println(Operand first, const A&... rest) {
  if (Enabled(LogLevel::kInfo))
    detail::Emit(LogLevel::kInfo, detail::Join(true, first, rest...), first.Where());
}

// FATAL lines (written at level 1 or more); the process then ends with status 1 whatever the level.
template <class... A>
[[noreturn]] void Fatalf(Format format, const A&... args) {
  if (Enabled(LogLevel::kFatal)) detail::EmitFatal(qv::Sprintf(format.text, args...), format.where);
  ExitProcess(1);
}
template <class... A>
[[noreturn]] void Fatal(Operand first, const A&... rest) {
  if (Enabled(LogLevel::kFatal)) detail::EmitFatal(detail::Join(false, first, rest...), first.Where());
  ExitProcess(1);
}
template <class... A>
[[noreturn]] void Fatalln(Operand first, const A&... rest) {
  if (Enabled(LogLevel::kFatal)) detail::EmitFatal(detail::Join(true, first, rest...), first.Where());
  ExitProcess(1);
}

// A FATAL line (written at level 2 or more), then qv::Panic is thrown with the message as its value.
template <class... A>
[[noreturn]] void Panicf(Format format, const A&... args) {
  std::string message = qv::Sprintf(format.text, args...);
  if (Enabled(LogLevel::kError)) detail::Emit(LogLevel::kFatal, message, format.where);
  throw qv::Panic(message);
}
template <class... A>
[[noreturn]] void Panic(Operand first, const A&... rest) {
  std::string message = detail::Join(false, first, rest...);
  if (Enabled(LogLevel::kError)) detail::Emit(LogLevel::kFatal, message, first.Where());
  throw qv::Panic(message);
}
template <class... A>
[[noreturn]] void Panicln(Operand first, const A&... rest) {
  std::string message = detail::Join(true, first, rest...);
  if (Enabled(LogLevel::kError)) detail::Emit(LogLevel::kFatal, message, first.Where());
  throw qv::Panic(message);
}

// A line of the given level, written when the current level is that level or more.
template <class... A>
void Writef(LogLevel level, Format format, const A&... args) {
  if (Enabled(level)) detail::Emit(level, qv::Sprintf(format.text, args...), format.where);
}
template <class... A>
void Writeln(LogLevel level, Operand first, const A&... rest) {
  if (Enabled(level)) detail::Emit(level, detail::Join(true, first, rest...), first.Where());
}

// Calls without operands: an empty message (the ln forms: a line break).
inline void Debug(CallSite where = CallSite::current()) {
  if (Enabled(LogLevel::kDebug)) detail::Emit(LogLevel::kDebug, "", where);
}
inline void Debugln(CallSite where = CallSite::current()) {
  if (Enabled(LogLevel::kDebug)) detail::Emit(LogLevel::kDebug, "\n", where);
}
inline void Warn(CallSite where = CallSite::current()) {
  if (Enabled(LogLevel::kWarn)) detail::Emit(LogLevel::kWarn, "", where);
}
inline void Warnln(CallSite where = CallSite::current()) {
  if (Enabled(LogLevel::kWarn)) detail::Emit(LogLevel::kWarn, "\n", where);
}
inline void Print(CallSite where = CallSite::current()) {
  if (Enabled(LogLevel::kInfo)) detail::Emit(LogLevel::kInfo, "", where);
}
inline void Println(CallSite where = CallSite::current()) {
  if (Enabled(LogLevel::kInfo)) detail::Emit(LogLevel::kInfo, "\n", where);
}

// A stateless logger whose operations forward to the calls above, for code that takes a logger object.
class Logger {
 public:
  template <class... A>
  void Debug(Operand first, const A&... rest) const {
    log::Debug(first, rest...);
  }
  template <class... A>
  void Debugf(Format format, const A&... args) const {
    log::Debugf(format, args...);
  }
  template <class... A>
  void Debugln(Operand first, const A&... rest) const {
    log::Debugln(first, rest...);
  }
  template <class... A>
  [[noreturn]] void Fatal(Operand first, const A&... rest) const {
    log::Fatal(first, rest...);
  }
  template <class... A>
  [[noreturn]] void Fatalf(Format format, const A&... args) const {
    log::Fatalf(format, args...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(Operand first, const A&... rest) const {
    log::Fatalln(first, rest...);
  }
  template <class... A>
  [[noreturn]] void Panic(Operand first, const A&... rest) const {
    log::Panic(first, rest...);
  }
  template <class... A>
  [[noreturn]] void Panicf(Format format, const A&... args) const {
    log::Panicf(format, args...);
  }
  template <class... A>
  [[noreturn]] void Panicln(Operand first, const A&... rest) const {
    log::Panicln(first, rest...);
  }
  template <class... A>
  void Print(Operand first, const A&... rest) const {
    log::Print(first, rest...);
  }
  template <class... A>
  void Printf(Format format, const A&... args) const {
    log::Printf(format, args...);
  }
  template <class... A>
  void Println(Operand first, const A&... rest) const {
    log::Println(first, rest...);
  }
  template <class... A>
  void Warn(Operand first, const A&... rest) const {
    log::Warn(first, rest...);
  }
  template <class... A>
  void Warnf(Format format, const A&... args) const {
    log::Warnf(format, args...);
  }
  template <class... A>
  void Warnln(Operand first, const A&... rest) const {
    log::Warnln(first, rest...);
  }
};

}  // namespace qv::log

// Level-first macros: nothing in the argument list is evaluated unless the level is on. The source
// location is that of the macro's use.
#define QV_LOG_IF_(level, call)                                          \
  do {                                                                   \
    if (::qv::log::Enabled(::qv::log::LogLevel::level)) ::qv::log::call; \
  } while (false)

#define QV_DEBUG(...) QV_LOG_IF_(kDebug, Debug(__VA_ARGS__))
#define QV_DEBUGF(...) QV_LOG_IF_(kDebug, Debugf(__VA_ARGS__))
#define QV_DEBUGLN(...) QV_LOG_IF_(kDebug, Debugln(__VA_ARGS__))
#define QV_WARN(...) QV_LOG_IF_(kWarn, Warn(__VA_ARGS__))
#define QV_WARNF(...) QV_LOG_IF_(kWarn, Warnf(__VA_ARGS__))
#define QV_WARNLN(...) QV_LOG_IF_(kWarn, Warnln(__VA_ARGS__))
#define QV_PRINT(...) QV_LOG_IF_(kInfo, Print(__VA_ARGS__))
#define QV_PRINTF(...) QV_LOG_IF_(kInfo, Printf(__VA_ARGS__))
#define QV_PRINTLN(...) QV_LOG_IF_(kInfo, Println(__VA_ARGS__))
#define QV_WRITEF(level, ...)                                             \
  do {                                                                    \
    if (::qv::log::Enabled(level)) ::qv::log::Writef(level, __VA_ARGS__); \
  } while (false)
