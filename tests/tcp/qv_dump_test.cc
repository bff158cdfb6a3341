// The companion program on its own: its command line, that it stops when it cannot give up its
// capabilities, and, run as an unprivileged user, that the file capability is what lets it capture, and
// that it ends cleanly when its reader or its parent goes. The cases that capture need root and skip
// without it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include "companion_user.h"
#include "tcp/companion_process.h"

namespace qv::tcp {
namespace {

using testing::CompanionUser;

// Reads what is left in `fd` and closes it.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

struct Outcome {
  std::string exit;  // "" for status 0, else as CompanionProcess::Wait gives it
  std::string err;   // standard error
};

// Runs `path` with `args` to its end, standard output discarded.
Outcome RunToEnd(const std::string& path, const std::vector<std::string>& args) {
  int err[2];
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto started = CompanionProcess::Start(path, args, devnull, err[1]);
  ::close(devnull);
  ::close(err[1]);
  if (!started.ok()) {
    ::close(err[0]);
    return {"not started: " + started.err.Message(), ""};
  }
  const Error exit = started.value->Wait();
  return {exit.IsNil() ? "" : exit.Message(), Drain(err[0])};
}

TEST(QvDump, CommandLineErrors) {
  const std::string qvDump = testing::BuiltCompanion();
  ASSERT_FALSE(qvDump.empty());
  const std::vector<std::string> good = {"-i", "any", "-B", "1", "-s", "65535", "-q",
                                         "-p", "-n",  "-w", "-", "-f", "tcp"};
  const auto without = [&](std::size_t at, std::size_t count) {
    std::vector<std::string> args = good;
    args.erase(args.begin() + static_cast<long>(at), args.begin() + static_cast<long>(at + count));
    return args;
  };
  const auto with = [&](std::size_t at, const std::string& value) {
    std::vector<std::string> args = good;
    args[at] = value;
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {without(0, 2), "-i any is required"},
      // Any other device name could make an interface promiscuous, switch the netfilter logger, bind a
      // netfilter queue or start a program through D-Bus.
      {with(1, "lo"), "only -i any (every interface) is supported"},
      {with(1, "eth0"), "only -i any (every interface) is supported"},
      {with(1, "nflog:5"), "only -i any (every interface) is supported"},
      {with(1, "nfqueue:0"), "only -i any (every interface) is supported"},
      {with(1, "dbus://unixexec:path=/bin/sh"), "only -i any (every interface) is supported"},
      {without(4, 2), "-s SNAPLEN is required"},
      {without(11, 2), "-f FILTER is required"},
      {without(9, 2), "only -w - (the capture stream on standard output) is supported"},
      {with(10, "/tmp/out.pcap"), "only -w - (the capture stream on standard output) is supported"},
      {with(3, "ten"), "-B takes a buffer size in MiB (0 to 512)"},
      {with(3, "-1"), "-B takes a buffer size in MiB (0 to 512)"},
      // The ring is locked in memory: no caller may pin gigabytes, nor wrap the byte count.
      {with(3, "513"), "-B takes a buffer size in MiB (0 to 512)"},
      {with(3, "2047"), "-B takes a buffer size in MiB (0 to 512)"},
      {with(3, "4096"), "-B takes a buffer size in MiB (0 to 512)"},
      {with(3, "99999999999999999999"), "-B takes a buffer size in MiB (0 to 512)"},
      {with(5, "0"), "-s takes a snapshot length (1 to 262144)"},
      {with(5, "300000"), "-s takes a snapshot length (1 to 262144)"},
      {with(6, "-x"), "unknown option -x"},
      {without(12, 1), "option -f needs a value"},
      {[&] {
         auto a = good;
         a.push_back("port 80");
         return a;
       }(),
       "unexpected argument \"port 80\""},
  };
  for (const Case& c : cases) {
    const Outcome o = RunToEnd(qvDump, c.args);
    EXPECT_EQ(o.exit, "exit status 2") << c.message;
    EXPECT_NE(o.err.find("qv-dump: " + c.message + "\nusage: qv-dump -i any"), std::string::npos) << o.err;
  }
}

// A capability drop the kernel refuses (a seccomp filter fails capset with EPERM) must end the
// capture before a single byte of it is written.
TEST(QvDump, ACapabilityDropThatFailsEndsTheCapture) {
  if (::geteuid() != 0) GTEST_SKIP() << "capturing needs root";
  const std::string qvDump = testing::BuiltCompanion();
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const char* argv[] = {qvDump.c_str(), "-i", "any", "-B", "1",          "-s",
                        "96",           "-w", "-",   "-f", "tcp port 1", nullptr};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_capset, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) ::_exit(120);
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The stream must end with the program; one still capturing is stopped after a bounded wait.
  pollfd p{out[0], POLLIN, 0};
  std::string stream;
  char buf[256];
  while (::poll(&p, 1, 20000) == 1) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    stream.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(out[0]);
  const std::string text = Drain(err[0]);
  EXPECT_EQ(ExitText(status), "exit status 1") << text;
  EXPECT_EQ(stream.size(), 0u) << "capture stream written";
  EXPECT_NE(text.find("qv-dump: cannot drop capabilities: Operation not permitted"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("listening on"), std::string::npos) << text;
}

class QvDumpAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a user and giving capabilities need root";
    ASSERT_TRUE(user_.Ready()) << user_.Problem();
  }
  // setpriv's arguments that run `program` as the user, followed by the program's own.
  std::vector<std::string> AsUser(const std::string& program, const std::vector<std::string>& args) const {
    std::vector<std::string> out = {"--reuid=" + std::to_string(user_.Uid()),
                                    "--regid=" + std::to_string(user_.Gid()), "--init-groups", program};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  static std::vector<std::string> CaptureArgs(const std::string& filter) {
    return {"-i", "any", "-B", "1", "-s", "65535", "-q", "-p", "-n", "-w", "-", "-f", filter};
  }

  CompanionUser user_;
};

TEST_F(QvDumpAsUser, WithoutItsCapabilitiesItCannotCapture) {
  const Outcome o = RunToEnd("/usr/bin/setpriv", AsUser(user_.PlainCopy(), CaptureArgs("tcp")));
  EXPECT_EQ(o.exit, "exit status 1") << o.err;
  EXPECT_NE(o.err.find("qv-dump: any: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Operation not permitted"), std::string::npos) << o.err;
}

// A port that nothing listens on (the socket keeps it reserved): connecting to it costs a SYN and a RST.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int Port() const { return port_; }
  void Knock() const {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    EXPECT_NE(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(c);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(QvDumpAsUser, EndsCleanlyWhenItsReaderGoes) {
  RefusingPort port;
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  auto started = CompanionProcess::Start(
      "/usr/bin/setpriv", AsUser(user_.Companion(), CaptureArgs("tcp port " + std::to_string(port.Port()))),
      out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  ASSERT_TRUE(started.ok()) << started.err.Message();
  // The stream header comes once the capture runs; then the reader goes away.
  char header[24];
  ASSERT_EQ(::read(out[0], header, sizeof header), static_cast<ssize_t>(sizeof header));
  ::close(out[0]);
  port.Knock();
  const Error exit = started.value->Wait();
  const std::string text = Drain(err[0]);
  EXPECT_TRUE(exit.IsNil()) << exit.Message() << "\n" << text;
  EXPECT_NE(text.find("qv-dump: listening on any"), std::string::npos) << text;
  const bool pipeEnd = text.find("qv-dump: stopped by signal 13 (PIPE)") != std::string::npos ||
                       text.find("qv-dump: the reader of the capture stream went away") != std::string::npos;
  EXPECT_TRUE(pipeEnd) << text;
}

TEST_F(QvDumpAsUser, EndsWithTheProcessThatStartedIt) {
  // A shell starts the companion in the background, reports its process id on standard error and
  // becomes a sleeper; when the sleeper is killed, the companion has lost its parent. The test keeps
  // reading the stream, so that only the parent's end can end the companion.
  const std::string script =
      "setpriv --reuid=" + std::to_string(user_.Uid()) + " --regid=" + std::to_string(user_.Gid()) +
      " --init-groups '" + user_.Companion() +
      "' -i any -B 1 -s 96 -q -n -w - -f 'tcp port 1' 2>/dev/null & echo $! >&2; exec sleep 100";
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  auto parent = CompanionProcess::Start("/bin/sh", {"-c", script}, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  ASSERT_TRUE(parent.ok()) << parent.err.Message();
  std::string line;
  for (char c; ::read(err[0], &c, 1) == 1 && c != '\n';) line.push_back(c);
  ::close(err[0]);
  ASSERT_FALSE(line.empty());
  const pid_t companion = static_cast<pid_t>(std::stol(line));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, companion, 0));
  ASSERT_GE(pidfd, 0) << "companion " << companion << " not found";
  // The header shows that the capture runs, and with it the parent watch.
  char header[24];
  ASSERT_EQ(::read(out[0], header, sizeof header), static_cast<ssize_t>(sizeof header));

  ASSERT_TRUE(parent.value->Kill(SIGKILL));
  EXPECT_EQ(parent.value->Wait().Message(), "signal: killed");
  // The descriptor of a process becomes readable when the process ends.
  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 20000), 1) << "the companion outlived its parent";
  ::close(pidfd);
  ::close(out[0]);
}

}  // namespace
}  // namespace qv::tcp
