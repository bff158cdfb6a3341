/*
 * Tests the syslog output of the log package by binding a unix socket in a fresh temporary
 * directory, or at /dev/log, and reading what the writer sends to it. Receiver owns the bound
 * socket; on a stream socket it accepts the writer's connection on first use and splits the bytes
 * into lines. SyslogTest makes the directory for each test and sets the level to info. Its Head
 * builds the "<6>timestamp tag[pid]: " pattern that every received message must start with. The
 * tests cover datagram and stream framing, redialing after the receiver is replaced, an
 * unreachable socket, and the error listing the default paths.
 */
#include "log/syslog.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "log/capture_output.h"
#include "log/log.h"

namespace qv::log {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// A unix socket bound at a path: the receiving end of a system log.
class Receiver {
 public:
  Receiver(const std::string& path, int type) : path_(path), type_(type) {
    // SOCK_CLOEXEC keeps the descriptor out of any program a forked child execs.
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path too long for sun_path instead of overflowing it, so the socket path
    // must fit.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Only a stream socket needs listen before a writer can connect.
    if (bound_ && type == SOCK_STREAM) bound_ = ::listen(fd_, 4) == 0;
  }
  ~Receiver() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
    // Unlinks only after its own bind succeeded, so a failed bind never removes a file it did not
    // create, such as the system's /dev/log.
    if (bound_) ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }

  // The next datagram (or, on a stream, the next line with its line break); "" after 10 s.
  std::string Next() {
    if (type_ == SOCK_DGRAM) {
      if (!Ready(fd_)) return "";
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    }
    // The first stream read accepts the writer's connection and keeps it in conn_ for every later
    // call.
    if (conn_ < 0) {
      if (!Ready(fd_)) return "";
      conn_ = ::accept(fd_, nullptr, nullptr);
    }
    // Reads until a whole line is buffered; bytes after the first line break stay in pending_. For
    // example, "a\nb\n" arriving in one read gives "a\n" and then "b\n" without reading again.
    while (pending_.find('\n') == std::string::npos) {
      if (!Ready(conn_)) return "";
      char buf[4096];
      ssize_t n = ::read(conn_, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    auto end = pending_.find('\n') + 1;
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end);
    return line;
  }

 private:
  static bool Ready(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;  // a guard against hanging, not a wait for time to pass
  }

  std::string path_;
  int type_;
  int fd_ = -1;
  int conn_ = -1;
  bool bound_ = false;
  std::string pending_;
};

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-syslog-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // The level is set here so that a test raising or lowering it does not change the level the
    // next test starts with.
    SetLevel(LogLevel::kInfo);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Pid() const { return std::to_string(::getpid()); }
  // "<6>Mmm dd HH:MM:SS tag[pid]: " as a regular expression.
  std::string Head(const std::string& tag) const {
    // The day field allows a space-padded day such as " 5", and the seconds field allows up to 69.
    return "<6>[A-Z][a-z][a-z] [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] " + tag + "\\[" + Pid() + "\\]: ";
  }

  std::string dir_;
};

TEST_F(SyslogTest, OneDatagramPerLineAtPrioritySix) {
  Receiver rx(dir_ + "/log.sock", SOCK_DGRAM);
  ASSERT_TRUE(rx.bound());
  CaptureOutput restore(/*date_time=*/true);
  // A false error means the switch succeeded; the test then expects the local date-time prefix to
  // be off, since the syslog header carries the time.
  ASSERT_FALSE(UseSyslogAt(dir_ + "/log.sock", "qv-es-query_host1"));
  EXPECT_FALSE(DateTime());
  Printf("hello %d", 5);
  Warnln("two", "words");
  EXPECT_THAT(rx.Next(), MatchesRegex(Head("qv-es-query_host1") + "\\[INFO\\] pid\\[" + Pid() + "\\] hello 5"));
  EXPECT_THAT(rx.Next(), MatchesRegex(Head("qv-es-query_host1") + "\\[WARN\\] pid\\[" + Pid() + "\\] two words"));
  // Level 7 lets Debugf through, and debug lines carry the caller's file and line before the level
  // tag.
  SetLevel(7);
  Debugf("traced");
  // The line of the Debugf call above, which the message must name.
  const int line = __LINE__ - 1;
  EXPECT_THAT(rx.Next(), MatchesRegex(Head("qv-es-query_host1") + "syslog_test.cc:" + std::to_string(line) +
                                      ": \\[DEBUG\\] pid\\[" + Pid() + "\\] traced"));
}

TEST_F(SyslogTest, StreamSocketLinesEndWithLineBreak) {
  Receiver rx(dir_ + "/log.sock", SOCK_STREAM);
  ASSERT_TRUE(rx.bound());
  auto [w, err] = SyslogWriter::Dial("tag", dir_ + "/log.sock");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(w->Write("[INFO] one\n"));
  ASSERT_FALSE(w->Write("[INFO] two\n"));
  // On a stream the line break stays as the frame end. The datagram tests match whole messages
  // without it.
  EXPECT_THAT(rx.Next(), MatchesRegex(Head("tag") + "\\[INFO\\] one\n"));
  EXPECT_THAT(rx.Next(), MatchesRegex(Head("tag") + "\\[INFO\\] two\n"));
}

TEST_F(SyslogTest, ReconnectsWhenTheReceiverIsRestarted) {
  const std::string path = dir_ + "/log.sock";
  auto rx = std::make_unique<Receiver>(path, SOCK_DGRAM);
  auto [w, err] = SyslogWriter::Dial("tag", path);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(w->Write("before\n"));
  EXPECT_THAT(rx->Next(), MatchesRegex(Head("tag") + "before"));
  // Destroying the receiver closes and unlinks the socket. The write to the new socket at the same
  // path must arrive, so the writer has to redial.
  rx.reset();
  rx = std::make_unique<Receiver>(path, SOCK_DGRAM);
  ASSERT_TRUE(rx->bound());
  ASSERT_FALSE(w->Write("after\n"));
  EXPECT_THAT(rx->Next(), MatchesRegex(Head("tag") + "after"));
  rx.reset();
  // With nothing bound at the path, Write must report an error.
  EXPECT_TRUE(w->Write("nobody listens\n"));
}

TEST_F(SyslogTest, UnreachableLeavesTheOutputAlone) {
  CaptureOutput out;
  Error err = UseSyslogAt(dir_ + "/nothing.sock", "tag");
  ASSERT_TRUE(err);
  // The error names the path that could not be reached.
  EXPECT_NE(err.Message().find("nothing.sock"), std::string::npos) << err.Message();
  SetLevel(LogLevel::kWarn);
  Warnf("still here");
  EXPECT_THAT(out.Lines(), ::testing::ElementsAre("[WARN] still here\n"));
}

TEST_F(SyslogTest, FailureNamesEveryDefaultPathWithItsError) {
  struct stat st {};
  for (const char* path : {"/dev/log", "/var/run/syslog", "/var/run/log"}) {
    // Dial with an empty path tries these three paths in order, so the expected message holds only
    // where none of them exists.
    if (::lstat(path, &st) == 0) GTEST_SKIP() << path << " exists on this machine";
  }
  auto [w, err] = SyslogWriter::Dial("tag", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "unix syslog delivery error: /dev/log: No such file or directory, /var/run/syslog: No such file or "
            "directory, /var/run/log: No such file or directory");
}

// The system's own socket path: bound by the test when this machine runs no syslog daemon.
TEST_F(SyslogTest, DevLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind /dev/log";
  struct stat st {};
  if (::lstat("/dev/log", &st) == 0) GTEST_SKIP() << "/dev/log exists and belongs to the system's syslog";
  Receiver rx("/dev/log", SOCK_DGRAM);
  ASSERT_TRUE(rx.bound());
  CaptureOutput restore;
  // With no path given, UseSyslog is expected to reach /dev/log.
  ASSERT_FALSE(UseSyslog("qv-es-query_h"));
  Printf("via %s", "/dev/log");
  EXPECT_THAT(rx.Next(), MatchesRegex(Head("qv-es-query_h") + "\\[INFO\\] pid\\[" + Pid() + "\\] via /dev/log"));
}

}  // namespace
}  // namespace qv::log
