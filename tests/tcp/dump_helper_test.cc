// The companion-fed sniffer with stand-in companions (shell scripts) that record their command line
// and replay a capture: the command line, the stream, the ends of both lives and the failures. The
// real companion on a live device is in dump_helper_live_test.cc.
#include "tcp/dump_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/panic.h"
#include "tcp/bind_string.h"
#include "tcp_test_support.h"
#include "waiting_log.h"

namespace qv::tcp {
namespace {

using namespace std::chrono_literals;
using testing::CallLog;
using testing::Seg;
using testing::WaitingLog;

// A stand-in companion: a shell script that writes its arguments, one a line, to ArgsFile() and then
// runs `body`.
struct FakeCompanion {
  explicit FakeCompanion(const std::string& body) {
    path = testing::TempPath("companion.sh");
    args = path + ".args";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args << "'\n" << body << "\n";
    EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
  }
  std::vector<std::string> Args() const {
    std::ifstream in(args);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string path;
  std::string args;
};

// One exchange with the server 10.0.0.5:9200 of the test captures.
std::string ExchangeCapture() {
  return testing::WriteCapture({{'c', "S", 100, 0, ""},
                                {'s', "SA", 500, 101, ""},
                                {'c', "PA", 101, 501, "GET /x;"},
                                {'s', "PA", 501, 108, "200 ok;"},
                                {'c', "FA", 108, 508, ""},
                                {'s', "FA", 508, 109, ""}});
}

constexpr char kBinding[] = "10.0.0.5:9200";
constexpr char kFilter[] =
    "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9200) or (src host 10.0.0.5 and src port 9200))";

struct Interrupts {
  std::shared_ptr<Signal> seen = MakeSignal();
  std::function<void()> Hook() const {
    return [seen = seen] { seen->CloseOnce(); };
  }
};

SnifferSettings Recording(std::shared_ptr<CallLog> calls, testing::Script script = testing::AlwaysDone) {
  SnifferSettings s;
  s.handlerFactory = testing::RecordingFactory(std::move(calls), std::move(script));
  return s;
}

TEST(DumpHelper, CommandLine) {
  struct Case {
    int bufferSize;
    int snaplen;
    std::string mib;
  };
  for (const Case& c : {Case{10 << 20, 65535, "10"}, Case{(1 << 20) - 1, 65552, "0"}, Case{1 << 20, 96, "1"},
                        Case{(3 << 20) + 5, 262144, "3"}}) {
    const std::vector<std::string> want = {"-i",    "any", "-B", c.mib, "-s", std::to_string(c.snaplen),
                                           "-q",    "-p",  "-n", "-w",  "-",  "-f",
                                           "FILTER"};
    EXPECT_EQ(TcpDumpHelperArgs(c.bufferSize, c.snaplen, "FILTER"), want) << c.bufferSize;
  }
}

TEST(DumpHelper, TheSnifferReadsTheCompanionsStreamUntilItEnds) {
  WaitingLog logs;
  // The stream ends while the companion is still ending; it ignores the stop that the sniffer's end
  // sends then, so that its own exit is the one reported.
  FakeCompanion companion("trap '' TERM\necho 'fake companion says hello' >&2\ncat '" + ExchangeCapture() +
                          "'");
  auto calls = std::make_shared<CallLog>();
  Interrupts interrupts;
  auto made =
      NewTcpDumpHelper(companion.path, kBinding, 10 << 20, 65535, Recording(calls), interrupts.Hook());
  ASSERT_FALSE(made.err) << made.err.Message();
  std::shared_ptr<TcpConnectionSniffer> sniffer = made.value;
  EXPECT_EQ(sniffer->Device(), "helper");
  ASSERT_EQ(sniffer->Bindings().size(), 1u);
  EXPECT_EQ(BindStr(sniffer->Bindings()[0]), kBinding);

  // Returns once the companion has ended: its stream ends with it.
  sniffer->Run(100);
  const std::vector<std::string> texts = calls->Texts('a');
  const auto request = std::find(texts.begin(), texts.end(), "req GET /x;");
  EXPECT_NE(std::find(request, texts.end(), "rsp 200 ok;"), texts.end()) << ::testing::PrintToString(texts);
  EXPECT_EQ(companion.Args(), TcpDumpHelperArgs(10 << 20, 65535, kFilter));
  EXPECT_EQ(companion.Args().size(), 13u);

  EXPECT_TRUE(interrupts.seen->WaitFor(20s)) << "the agent was not interrupted";
  EXPECT_TRUE(logs.WaitFor("] qv-dump finished with exit code: <nil>")) << logs.All();
  EXPECT_TRUE(logs.WaitFor(" fake companion says hello\n")) << logs.All();
  EXPECT_TRUE(logs.WaitFor("] sniffer exited, killing helper")) << logs.All();
}

TEST(DumpHelper, EndingTheSnifferStopsTheCompanion) {
  struct Case {
    std::string head;  // what the companion does before its capture
    std::string exit;
  };
  // The second companion ignores the polite stop and is killed after the grace period.
  const Case cases[] = {{"", "signal: terminated"}, {"trap '' TERM\n", "signal: killed"}};
  for (const Case& c : cases) {
    WaitingLog logs;
    FakeCompanion companion(c.head + "cat '" + ExchangeCapture() + "'\nexec sleep 100");
    auto calls = std::make_shared<CallLog>();
    Interrupts interrupts;
    // The first request ends the sniffer, as any panic on its thread would.
    auto made = NewTcpDumpHelper(companion.path, kBinding, 1 << 20, 65535,
                                 Recording(calls,
                                           [](bool request, std::string_view) -> DecoderResponse {
                                             if (request) ThrowPanic("stop here");
                                             return DecoderResponse::DecoderDone;
                                           }),
                                 interrupts.Hook());
    ASSERT_FALSE(made.err) << made.err.Message();
    made.value->Run(100);
    EXPECT_THAT(calls->Texts('a'), ::testing::Contains("req GET /x;"));
    EXPECT_TRUE(logs.WaitFor("] sniffer exited, killing helper")) << logs.All();
    EXPECT_TRUE(logs.WaitFor("] qv-dump finished with exit code: " + c.exit)) << c.head << "\n" << logs.All();
    EXPECT_TRUE(interrupts.seen->WaitFor(20s));
  }
}

TEST(DumpHelper, ACompanionThatEndsAtOnceFailsTheStreamOpen) {
  WaitingLog logs;
  FakeCompanion companion("echo 'no capture for you' >&2\nexit 1");
  Interrupts interrupts;
  auto made = NewTcpDumpHelper(companion.path, kBinding, 1 << 20, 65535,
                               Recording(std::make_shared<CallLog>()), interrupts.Hook());
  ASSERT_TRUE(made.err);
  EXPECT_EQ(made.value, nullptr);
  EXPECT_TRUE(made.err.Message().starts_with("OpenOffline<\"" + companion.path + "\"> failed: "))
      << made.err.Message();
  EXPECT_TRUE(logs.WaitFor("] qv-dump finished with exit code: exit status 1")) << logs.All();
  EXPECT_TRUE(logs.WaitFor(" no capture for you\n")) << logs.All();
  EXPECT_TRUE(interrupts.seen->WaitFor(20s));
}

// A companion that never writes its stream header: the start gives up after the bound (a short one
// here), stops the companion and reports it.
TEST(DumpHelper, ACompanionThatWritesNothingIsStoppedAfterTheBound) {
  struct Case {
    std::string body;
    std::string exit;
  };
  // The second writes part of a header and hangs there.
  const Case cases[] = {{"exec sleep 100", "signal: terminated"},
                        {"printf '\\324\\303\\262\\241'\nexec sleep 100", "signal: terminated"}};
  for (const Case& c : cases) {
    WaitingLog logs;
    FakeCompanion companion(c.body);
    Interrupts interrupts;
    auto made = NewTcpDumpHelper(companion.path, kBinding, 1 << 20, 65535,
                                 Recording(std::make_shared<CallLog>()), interrupts.Hook(), 300ms);
    EXPECT_EQ(made.value, nullptr);
    EXPECT_EQ(made.err.Message(),
              "OpenOffline<\"" + companion.path + "\"> failed: no capture stream within 300ms");
    EXPECT_TRUE(logs.WaitFor("] sniffer exited, killing helper")) << logs.All();
    EXPECT_TRUE(logs.WaitFor("] qv-dump finished with exit code: " + c.exit)) << logs.All();
    EXPECT_TRUE(interrupts.seen->WaitFor(20s));
  }
}

// The agent's environment (its service token among it) stays with the agent.
TEST(DumpHelper, TheCompanionGetsAFixedEnvironment) {
  ASSERT_EQ(::setenv("QV_API_TOKEN", "secret-token", 1), 0);
  WaitingLog logs;
  const std::string seen = testing::TempPath("environment");
  FakeCompanion companion("tr '\\000' '\\n' < /proc/$$/environ > '" + seen + "'\ncat '" + ExchangeCapture() +
                          "'");
  Interrupts interrupts;
  auto made = NewTcpDumpHelper(companion.path, kBinding, 1 << 20, 65535,
                               Recording(std::make_shared<CallLog>()), interrupts.Hook());
  ::unsetenv("QV_API_TOKEN");
  ASSERT_FALSE(made.err) << made.err.Message();
  made.value->Run(100);
  EXPECT_TRUE(interrupts.seen->WaitFor(20s));
  std::ifstream in(seen);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_THAT(lines, ::testing::ElementsAre("PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"));
}

TEST(DumpHelper, ACompanionThatCannotStart) {
  const std::string notExecutable = testing::TempPath("plain-file");
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(notExecutable.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string reason;
  };
  for (const Case& c : {Case{testing::TempPath("absent"), "No such file or directory"},
                        Case{notExecutable, "Permission denied"}}) {
    WaitingLog logs;
    Interrupts interrupts;
    auto made = NewTcpDumpHelper(c.path, kBinding, 1 << 20, 65535, Recording(std::make_shared<CallLog>()),
                                 interrupts.Hook());
    EXPECT_EQ(made.err.Message(), "Pcap Helper exec \"" + c.path + "\" failed: " + c.reason);
    EXPECT_FALSE(interrupts.seen->Closed());
  }
}

TEST(DumpHelper, NoBindingNoCompanion) {
  FakeCompanion companion("exit 0");
  auto made =
      NewTcpDumpHelper(companion.path, "", 1 << 20, 65535, Recording(std::make_shared<CallLog>()), [] {});
  ASSERT_TRUE(made.err);
  EXPECT_TRUE(made.err.Message().starts_with("composeBPF error: ")) << made.err.Message();
  EXPECT_TRUE(companion.Args().empty()) << "the companion was started";
}

}  // namespace
}  // namespace qv::tcp
