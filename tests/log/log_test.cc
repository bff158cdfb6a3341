/*
 * Tests the process-wide logger: level names and clamping, the line layout (optional date and
 * time, optional source location, level tag, process id from INFO up), which calls write at which
 * level, how operands are joined, lazy macros, panics, fatal exits and whole lines under
 * concurrency. The fixture pins the logger to a FakeClock in SetUp and restores the previous clock
 * in TearDown, and TZ is fixed for the suite, so local times are predictable. Tests read output
 * through CaptureOutput, whose Lines holds one entry per written line.
 */
#include "log/log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "log/capture_output.h"

namespace qv::log {
namespace {

using ::testing::MatchesRegex;

// 2021-03-22 13:25:28 UTC; the tests run two hours east of UTC, so local time reads 15:25:28.
const Clock::WallTime kNow = Clock::WallTime(std::chrono::seconds(1616419528));

class LogTest : public ::testing::Test {
 protected:
  // The POSIX TZ string "<+02>-2" names a zone two hours east of UTC with no daylight saving;
  // tzset makes local time use it, so 13:25:28 UTC prints as 15:25:28.
  static void SetUpTestSuite() {
    ::setenv("TZ", "<+02>-2", 1);
    ::tzset();
  }
  void SetUp() override {
    // SetClock hands back the clock it replaced; keeping its address lets TearDown put it back so
    // later tests are not left on this fixture's clock.
    previous_clock_ = &SetClock(clock_);
    // The level is global, so each test starts again from INFO whatever the previous test left.
    SetLevel(LogLevel::kInfo);
  }
  void TearDown() override { SetClock(*previous_clock_); }

  std::string Pid() const { return std::to_string(::getpid()); }

  FakeClock clock_{kNow};
  const Clock* previous_clock_ = nullptr;
};

TEST_F(LogTest, LevelNames) {
  const char* names[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  // Levels 0 to 7 map to the names in this order; %v and %s print the name while %d prints the
  // number, which for kWarn is 3.
  for (int i = 0; i <= 7; ++i) EXPECT_EQ(LevelName(static_cast<LogLevel>(i)), names[i]);
  EXPECT_EQ(qv::Sprintf("%v %s %d", LogLevel::kSource, LogLevel::kWarn, LogLevel::kWarn), "SOURCE WARN 3");
  EXPECT_EQ(LevelName(static_cast<LogLevel>(8)), "");
  EXPECT_EQ(LevelName(static_cast<LogLevel>(-1)), "");
}

TEST_F(LogTest, SetLevelClampsAndSourceMeansDebug) {
  struct Case {
    int set;
    LogLevel level;
    bool source;
  } cases[] = {
      {-5, LogLevel::kDisabled, false}, {0, LogLevel::kDisabled, false}, {3, LogLevel::kWarn, false},
      {6, LogLevel::kDebug, false},     {7, LogLevel::kDebug, true},     {8, LogLevel::kDebug, true},
      {99, LogLevel::kDebug, true},     {4, LogLevel::kInfo, false},
  };
  // SetLevel(int) clamps values below 0 to DISABLED and above 6 to DEBUG, and any value of 7 or
  // more also turns on source locations, so 7, 8 and 99 all give DEBUG with source. The last case,
  // 4, shows the flag is cleared again.
  for (const auto& c : cases) {
    SetLevel(c.set);
    EXPECT_EQ(Level(), c.level) << c.set;
    EXPECT_EQ(SourceLocation(), c.source) << c.set;
  }
}

TEST_F(LogTest, LineLayout) {
  CaptureOutput out(/*date_time=*/true);
  Printf("starting");
  // At WARN, INFO lines are dropped and WARN lines carry no process id, which only appears from
  // INFO upward.
  SetLevel(LogLevel::kWarn);
  Warnf("disk full");
  Printf("not at WARN");
  EXPECT_THAT(out.Lines(), ::testing::ElementsAre("2021/03/22 15:25:28 [INFO] pid[" + Pid() + "] starting\n",
                                                  "2021/03/22 15:25:28 [WARN] disk full\n"));
}

TEST_F(LogTest, DateAndTimeFollowTheClock) {
  CaptureOutput out(/*date_time=*/true);
  FakeClock clock(Clock::WallTime(std::chrono::seconds(1609451999)));  // 2020-12-31 21:59:59 UTC
  SetClock(clock);
  Printf("a");
  clock.Advance(std::chrono::seconds(1));  // local midnight: a new day, month and year
  Printf("b");
  // Puts the fixture clock back before the local clock is destroyed, so the logger never reads a
  // dead clock.
  SetClock(clock_);
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // In the +02 zone 21:59:59 UTC is 23:59:59 local, so one second later day, month and year all
  // roll over; the first 20 characters are date, time and the separating space.
  EXPECT_EQ(lines[0].substr(0, 20), "2020/12/31 23:59:59 ");
  EXPECT_EQ(lines[1].substr(0, 20), "2021/01/01 00:00:00 ");
}

TEST_F(LogTest, ProcessIdOnlyFromInfoUp) {
  CaptureOutput out;
  const std::string with_pid = "[WARN] pid[" + Pid() + "] w\n";
  struct Case {
    int level;
    std::string want;
  } cases[] = {{3, "[WARN] w\n"}, {4, with_pid}, {5, with_pid}, {6, with_pid}, {7, with_pid}};
  for (const auto& c : cases) {
    out.Sink().Clear();
    SetLevel(c.level);
    Warnf("w");
    ASSERT_EQ(out.Lines().size(), 1u) << c.level;
    std::string line = out.Lines()[0];
    // At level 7 the line starts with the source location, so it is cut to begin at the level tag
    // before comparing.
    if (c.level == 7) line = line.substr(line.find("[WARN]"));
    EXPECT_EQ(line, c.want) << c.level;
  }
}

// The process id is the caller's own, also in a child forked after the parent logged.
TEST_F(LogTest, ForkedChildShowsItsOwnProcessId) {
  CaptureOutput out;
  Printf("parent");
  ASSERT_THAT(out.Lines(), ::testing::ElementsAre("[INFO] pid[" + Pid() + "] parent\n"));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child inherits the capture, logs one line and sends it back through the pipe; the parent
  // expects the child's pid, so the id must not be one taken once from the parent's earlier line.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Printf("child");
    std::string line = out.Lines().back();
    ::_exit(::write(fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  char buf[256];
  // The parent's write end is already closed, so if the child wrote nothing this read returns 0
  // once the child exits instead of blocking.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  // The child is reaped before n is checked, so a failed assertion does not leave it a zombie.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "[INFO] pid[" + std::to_string(pid) + "] child\n");
}

TEST_F(LogTest, WhichCallsWriteAtWhichLevel) {
  CaptureOutput out;
  struct Call {
    const char* name;
    std::function<void()> call;
    int needs;  // lowest level at which the line is written
    const char* shown;
  } calls[] = {
      {"Debugf", [] { Debugf("m"); }, 6, "DEBUG"},
      {"Debugln", [] { Debugln("m"); }, 6, "DEBUG"},
      {"Warnf", [] { Warnf("m"); }, 3, "WARN"},
      {"Warn", [] { Warn("m"); }, 3, "WARN"},
      {"Warnln", [] { Warnln("m"); }, 3, "WARN"},
      {"Printf", [] { Printf("m"); }, 4, "INFO"},
      {"Print", [] { Print("m"); }, 4, "INFO"},
      {"Println", [] { Println("m"); }, 4, "INFO"},
      {"Writef VERBOSE", [] { Writef(LogLevel::kVerbose, "m"); }, 5, "VERBOSE"},
      {"Writeln ERROR", [] { Writeln(LogLevel::kError, "m"); }, 2, "ERROR"},
      {"Panicf", [] { EXPECT_THROW(Panicf("m"), qv::Panic); }, 2, "FATAL"},
      {"Panicln", [] { EXPECT_THROW(Panicln("m"), qv::Panic); }, 2, "FATAL"},
      {"Logger.Printf", [] { Logger().Printf("m"); }, 4, "INFO"},
      {"Logger.Warnln", [] { Logger().Warnln("m"); }, 3, "WARN"},
  };
  // Each call is tried at levels 0 to 7: at or above needs it must write exactly one line with its
  // tag and a single trailing newline, below it nothing. Panicf and Panicln throw at every level
  // but only write from ERROR (2), tagged FATAL.
  for (const auto& c : calls) {
    for (int level = 0; level <= 7; ++level) {
      out.Sink().Clear();
      SetLevel(level);
      c.call();
      auto lines = out.Lines();
      if (level >= c.needs) {
        ASSERT_EQ(lines.size(), 1u) << c.name << " at " << level;
        EXPECT_NE(lines[0].find(std::string("[") + c.shown + "] "), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].back(), '\n');
        EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1) << "one line break: " << lines[0];
      } else {
        EXPECT_TRUE(lines.empty()) << c.name << " at " << level;
      }
    }
  }
}

TEST_F(LogTest, OperandJoining) {
  CaptureOutput out;
  SetLevel(LogLevel::kWarn);  // no process id in the body
  Error nil;
  Error boom = Error::New("boom");
  std::vector<int> list{1, 2, 3};
  struct Case {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[] { Warn("a", "b"); }, "ab"},
      {[] { Warn(1, 2); }, "1 2"},
      {[] { Warn("a", 1, 2, "b"); }, "a1 2b"},
      {[] { Warn(1, "a", 2); }, "1a2"},
      {[&] { Warn(nil, 3); }, "<nil> 3"},
      {[&] { Warn("error:", boom); }, "error:boom"},
      {[&] { Warn(boom, boom); }, "boom boom"},
      {[&] { Warn(list, true); }, "[1 2 3] true"},
      {[] { Warn(std::string("s"), std::string_view("v"), 1.5); }, "sv1.5"},
      {[] { Warn(); }, ""},
      {[] { Warnln("a", "b", 1); }, "a b 1\n"},
      {[&] { Warnln("error sending", "cpu", "profile:", boom); }, "error sending cpu profile: boom\n"},
      {[] { Warnln(); }, "\n"},
      {[] { Warnf("%d-%s %q %v", 1, "x", "q", 2.5); }, "1-x \"q\" 2.5"},
      {[] { Warnf("already ends\n"); }, "already ends\n"},
      {[] { Warnf("two\n\n"); }, "two\n\n"},
      {[] { Writeln(LogLevel::kWarn, "w", 7); }, "w 7\n"},
  };
  // Operands are joined like Go's fmt.Print: a space goes between two operands only when neither
  // is a string, so ("a", 1, 2, "b") gives "a1 2b" and two Errors give "boom boom", while a null
  // Error prints <nil>. The ln forms always separate with spaces and end with a newline.
  for (const auto& c : cases) {
    out.Sink().Clear();
    c.call();
    ASSERT_EQ(out.Lines().size(), 1u) << c.message;
    std::string want = "[WARN] " + c.message;
    // A newline is expected only where the message lacks one; "two\n\n" keeps both of its own
    // newlines and gets none added.
    if (want.back() != '\n') want += '\n';
    EXPECT_EQ(out.Lines()[0], want);
  }
}

TEST_F(LogTest, SourceLocationAtLevelSeven) {
  CaptureOutput out;
  // Level 7 prefixes each line with the caller's file base name and line, taken at the call site
  // for plain functions, the macro and Logger methods alike; __LINE__ sits on the same line as
  // each call so the numbers match.
  SetLevel(7);
  Debugf("here %d", 1); const int line_f = __LINE__;
  Warnln("there"); const int line_ln = __LINE__;
  QV_DEBUGF("macro"); const int line_m = __LINE__;
  Logger().Print("logger"); const int line_l = __LINE__;
  // Back at 6 (DEBUG) the location prefix is gone while DEBUG lines still show.
  SetLevel(6);
  Debugf("plain");
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 5u);
  const std::string pid = Pid();
  EXPECT_EQ(lines[0], "log_test.cc:" + std::to_string(line_f) + ": [DEBUG] pid[" + pid + "] here 1\n");
  EXPECT_EQ(lines[1], "log_test.cc:" + std::to_string(line_ln) + ": [WARN] pid[" + pid + "] there\n");
  EXPECT_EQ(lines[2], "log_test.cc:" + std::to_string(line_m) + ": [DEBUG] pid[" + pid + "] macro\n");
  EXPECT_EQ(lines[3], "log_test.cc:" + std::to_string(line_l) + ": [INFO] pid[" + pid + "] logger\n");
  EXPECT_EQ(lines[4], "[DEBUG] pid[" + pid + "] plain\n");
}

TEST_F(LogTest, SourceLocationComesAfterDateAndTime) {
  CaptureOutput out(/*date_time=*/true);
  SetLevel(7);
  // The location sits between the date and time and the level tag.
  Printf("x"); const int line = __LINE__;
  ASSERT_EQ(out.Lines().size(), 1u);
  EXPECT_EQ(out.Lines()[0],
            "2021/03/22 15:25:28 log_test.cc:" + std::to_string(line) + ": [INFO] pid[" + Pid() + "] x\n");
}

// The macros test the level before evaluating their arguments, so count() runs only for calls that
// will write: none of the six at INFO and ERROR (QV_PRINTLN needs INFO, 4), all four at DEBUG.
TEST_F(LogTest, MacrosEvaluateNothingWhenOff) {
  CaptureOutput out;
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  SetLevel(LogLevel::kInfo);
  QV_DEBUGF("%d", count());
  QV_DEBUG(count());
  QV_DEBUGLN(count());
  QV_WRITEF(LogLevel::kVerbose, "%d", count());
  SetLevel(LogLevel::kError);
  QV_WARNF("%d", count());
  QV_PRINTLN(count());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(out.Lines().empty());
  SetLevel(LogLevel::kDebug);
  QV_DEBUGF("%d", count());
  QV_PRINT(count());
  QV_WARNLN(count());
  QV_WRITEF(LogLevel::kVerbose, "%d", count());
  EXPECT_EQ(evaluated, 4);
  EXPECT_EQ(out.Lines().size(), 4u);
}

TEST_F(LogTest, PanicCarriesTheMessageNotTheLine) {
  CaptureOutput out;
  SetLevel(LogLevel::kFatal);  // Panic lines need ERROR: nothing is written, the panic still happens
  try {
    // The exception text is the formatted message alone, without level tag, process id or newline.
    Panicf("bad %s", "state");
    FAIL() << "no panic";
  } catch (const qv::Panic& p) {
    EXPECT_STREQ(p.what(), "bad state");
  }
  try {
    Panic("x", 1);
    FAIL() << "no panic";
  } catch (const qv::Panic& p) {
    // Panic joins operands like Print, so "x" and 1 give "x1".
    EXPECT_STREQ(p.what(), "x1");
  }
  EXPECT_TRUE(out.Lines().empty());
  SetLevel(LogLevel::kError);
  EXPECT_THROW(Panicln("y", 2), qv::Panic);
  // At ERROR the panic line is written with the FATAL tag and no process id, since ERROR is below
  // INFO.
  EXPECT_THAT(out.Lines(), ::testing::ElementsAre("[FATAL] y 2\n"));
}

TEST_F(LogTest, WriteBodyIgnoresTheLevel) {
  CaptureOutput out;
  SetLevel(LogLevel::kDisabled);
  // WriteBody writes the given text as the whole line, adding only the newline: no tag, id or date
  // is prefixed, and the level is not checked.
  WriteBody("[FATAL] pid[1] coded exit");
  EXPECT_THAT(out.Lines(), ::testing::ElementsAre("[FATAL] pid[1] coded exit\n"));
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, FatalEndsWithStatusOne) {
  // The threadsafe style runs each death test in a freshly started copy of the test binary rather
  // than a plain fork, which avoids forking a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fatalf("cannot %s", "start"), ::testing::ExitedWithCode(1),
              MatchesRegex("2021/03/22 15:25:28 \\[FATAL\\] pid\\[[0-9]+\\] cannot start\n"));
  EXPECT_EXIT(Fatal("a", 1), ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] a1\n");
  EXPECT_EXIT(Fatalln("a", 1), ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] a 1\n");
  // Only a substring is matched: the exit status and message are checked, not the Logger variant's
  // full layout.
  EXPECT_EXIT(Logger().Fatalf("via logger"), ::testing::ExitedWithCode(1), "via logger");
}

TEST_F(LogDeathTest, FatalAtDisabledWritesNothingAndStillExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // "^$" requires the child's standard error to be empty while the exit status is still 1.
  EXPECT_EXIT(
      {
        SetLevel(LogLevel::kDisabled);
        Fatalf("silent");
      },
      ::testing::ExitedWithCode(1), MatchesRegex("^$"));
}

TEST_F(LogDeathTest, FatalFlushesStandardOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's buffered stdout is flushed before the exit; redirect it to stderr to see it.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        std::fputs("buffered-out ", stdout);
        Fatalf("bye");
      },
      ::testing::ExitedWithCode(1), "buffered-out ");
}

// Lines of many threads land whole (a real pipe, read back by this thread).
TEST_F(LogTest, ConcurrentLinesDoNotInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct PipeSink final : Sink {
    int fd;
    explicit PipeSink(int f) : fd(f) {}
    Error Write(std::string_view line) override {
      // Two writes per line: a writer that did not serialise whole lines would interleave them.
      std::size_t half = line.size() / 2;
      if (::write(fd, line.data(), half) < 0 || ::write(fd, line.data() + half, line.size() - half) < 0) {
        return Error::New("write");
      }
      return {};
    }
  };
  // The capture guard brackets the output replacements below for the length of the test.
  CaptureOutput guard;
  SetOutput(std::make_unique<PipeSink>(fds[1]));
  constexpr int kThreads = 4, kLines = 200;
  std::string text;
  // The reader drains the pipe while the writers run; otherwise 800 lines could fill the pipe's
  // buffer and stall the writers, which would then never be joined.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Printf("thread %d line %d %s", t, i, std::string(40, 'a' + t));
    });
  }
  for (auto& w : writers) w.join();
  // Swapping in a MemorySink takes the pipe sink out of use before its descriptor is closed;
  // closing the write end is what ends the reader's loop.
  SetOutput(std::make_unique<MemorySink>());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  int count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(pos, end - pos);
    int t = -1, i = -1, used = 0;
    // %*d skips the process id and %n records where the parse stopped, so the rest must be exactly
    // forty copies of the thread's letter; a torn line fails the scan or this comparison.
    ASSERT_EQ(std::sscanf(line.c_str(), "[INFO] pid[%*d] thread %d line %d %n", &t, &i, &used), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line.substr(static_cast<std::size_t>(used)), std::string(40, static_cast<char>('a' + t))) << line;
    pos = end + 1;
    ++count;
  }
  // Every line of every thread arrived exactly once.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace qv::log
