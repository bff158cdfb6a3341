#include "log/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
#include <utility>

#include "log/syslog.h"

namespace qv::log {
namespace {

constexpr std::string_view kLevelNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                            "INFO",     "VERBOSE", "DEBUG", "SOURCE"};

// The line writer. Tasks may still log while static objects are destroyed at exit, so it is built in
// place once and never destroyed.
struct LineWriter {
  std::mutex mu;  // serialises whole lines and guards the fields
  std::unique_ptr<Sink> sink = std::make_unique<StderrSink>();
  bool date_time = true;
  const Clock* clock = &Clock::Real();
};

LineWriter& Writer() {
  alignas(LineWriter) static unsigned char storage[sizeof(LineWriter)];
  static LineWriter* writer = ::new (storage) LineWriter();
  return *writer;
}

std::mutex& LevelMutex() {
  static std::mutex mu;
  return mu;
}

std::atomic<bool> g_source{false};  // written under the level mutex

// The process id, cached: getpid is a system call and would be the dearest part of a line. A forked
// child forgets the parent's value.
std::atomic<pid_t> g_pid{0};

pid_t ProcessId() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Appends `v` with at least `width` digits.
void AppendPadded(std::string& out, int v, int width) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 16);
  while (n < width) buf[n++] = '0';
  while (n > 0) out += buf[--n];
}

std::string_view BaseName(std::string_view file) {
  auto slash = file.rfind('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

// The line for `body` in the current layout, ending in a line break; appends to `line`.
void ComposeLocked(const LineWriter& w, std::string_view body, const CallSite& where, std::string& line) {
  if (w.date_time) {
    std::time_t t = std::chrono::system_clock::to_time_t(w.clock->Now());
    std::tm tm{};
    localtime_r(&t, &tm);
    AppendPadded(line, tm.tm_year + 1900, 4);
    line += '/';
    AppendPadded(line, tm.tm_mon + 1, 2);
    line += '/';
    AppendPadded(line, tm.tm_mday, 2);
    line += ' ';
    AppendPadded(line, tm.tm_hour, 2);
    line += ':';
    AppendPadded(line, tm.tm_min, 2);
    line += ':';
    AppendPadded(line, tm.tm_sec, 2);
    line += ' ';
  }
  if (g_source.load(std::memory_order_relaxed)) {
    line += BaseName(where.file_name());
    line += ':';
    line += std::to_string(where.line());
    line += ": ";
  }
  line += body;
  if (line.empty() || line.back() != '\n') line += '\n';
}

// A copy of the standard error the process started with, kept when the output moves to a log file or
// the system log and it is a terminal or a pipe; fatal lines are echoed there. -1: none.
std::atomic<int> g_fatal_echo_fd{-1};

void KeepOriginalStderr() {
  if (g_fatal_echo_fd.load() >= 0) return;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return;
  if (!::isatty(STDERR_FILENO) && !S_ISFIFO(st.st_mode)) return;
  g_fatal_echo_fd.store(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
}

void DropOriginalStderr() {
  const int fd = g_fatal_echo_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriteLine(std::string_view body, const CallSite& where, bool fatal = false) {
  LineWriter& w = Writer();
  std::string line;
  line.reserve(body.size() + 64);
  std::lock_guard<std::mutex> lock(w.mu);
  ComposeLocked(w, body, where, line);
  (void)w.sink->Write(line);  // a lost line has nowhere better to be reported
  if (fatal) {
    if (const int fd = g_fatal_echo_fd.load(); fd >= 0) WriteAll(fd, line);
  }
}

}  // namespace

Error StderrSink::Write(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::string("write stderr: ") + std::strerror(errno));
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string_view LevelName(LogLevel level) {
  int i = static_cast<int>(level);
  return i >= 0 && i <= 7 ? kLevelNames[i] : std::string_view();
}

void SetLevel(int level) {
  level = std::clamp(level, 0, 7);
  std::lock_guard<std::mutex> lock(LevelMutex());
  g_source.store(level == 7, std::memory_order_relaxed);
  detail::g_level.store(level == 7 ? 6 : level, std::memory_order_relaxed);
}

bool SourceLocation() { return g_source.load(std::memory_order_relaxed); }

std::unique_ptr<Sink> SetOutput(std::unique_ptr<Sink> sink) {
  LineWriter& w = Writer();
  std::lock_guard<std::mutex> lock(w.mu);
  std::swap(w.sink, sink);
  return sink;
}

void SetDateTime(bool on) {
  LineWriter& w = Writer();
  std::lock_guard<std::mutex> lock(w.mu);
  w.date_time = on;
}

bool DateTime() {
  LineWriter& w = Writer();
  std::lock_guard<std::mutex> lock(w.mu);
  return w.date_time;
}

const Clock& SetClock(const Clock& clock) {
  LineWriter& w = Writer();
  std::lock_guard<std::mutex> lock(w.mu);
  const Clock* previous = w.clock;
  w.clock = &clock;
  return *previous;
}

Error UseLogfile(const std::string& path, const logfile::Options& options) {
  KeepOriginalStderr();  // before the log file takes over standard error
  auto [writer, err] = logfile::logFileWriter::Open(path, options);
  if (err) {
    DropOriginalStderr();
    return err;
  }
  SetOutput(std::move(writer));
  return {};
}

Error UseSyslog(const std::string& tag) { return UseSyslogAt("", tag); }

Error UseSyslogAt(const std::string& socket_path, const std::string& tag) {
  auto [writer, err] = SyslogWriter::Dial(tag, socket_path);
  if (err) return err;
  KeepOriginalStderr();
  LineWriter& w = Writer();
  std::lock_guard<std::mutex> lock(w.mu);
  w.sink = std::move(writer);
  w.date_time = false;  // the system log stamps its messages itself
  return {};
}

void WriteBody(std::string_view body, const CallSite& where) { WriteLine(body, where); }

void WriteFatalBody(std::string_view body, const CallSite& where) { WriteLine(body, where, true); }

namespace detail {

// The line body of a level: the level name, the process id when INFO is on, the message.
std::string Body(LogLevel level, std::string_view message) {
  std::string body;
  body.reserve(message.size() + 32);
  body += '[';
  body += LevelName(level);
  body += "] ";
  if (Enabled(LogLevel::kInfo)) {
    body += "pid[";
    body += std::to_string(ProcessId());
    body += "] ";
  }
  body += message;
  return body;
}

void Emit(LogLevel level, std::string_view message, const CallSite& where) {
  WriteLine(Body(level, message), where);
}

void EmitFatal(std::string_view message, const CallSite& where) {
  WriteLine(Body(LogLevel::kFatal, message), where, true);
}

}  // namespace detail

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}
}  // namespace qv::log
