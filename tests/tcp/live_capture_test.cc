// Live sniffers on real devices: the open on lo with its settings, the open inside a network name
// space the test makes, and a sniffer on lo watching a real HTTP server (python3's http.server) answer
// a real client (curl), with the handler's calls recorded. Needs root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "tcp/capture_devices.h"
#include "tcp/sniffer_factory.h"
#include "tcp_test_support.h"

// posix_spawnp is handed this process's environment, so the children see the same PATH and
// settings as the test.
extern char** environ;

namespace qv::tcp {
namespace {

using namespace std::chrono_literals;
using testing::CallLog;
using testing::LogCapture;

// Skips instead of failing when not root, since opening a live capture handle needs root.
#define SKIP_UNLESS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root"

// ---- Child processes.

class Child {
 public:
  // Starts argv[0] (searched in PATH) with standard input from /dev/null, standard error to
  // `errFile`, and standard output to a pipe when `pipeOut`, else to /dev/null.
  Child(const std::vector<std::string>& argv, bool pipeOut, const std::string& errFile) {
    // The ends start at -1; if pipe2 fails the constructor returns with pid_ still -1, so
    // Started() reports false.
    int out[2] = {-1, -1};
    if (pipeOut && pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (pipeOut) {
      // Both pipe ends are close-on-exec, but dup2 onto descriptor 1 yields a descriptor without
      // that flag. The child therefore keeps only its standard output.
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    // The file is truncated, so ReadFile afterwards shows only this run's errors.
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    // posix_spawnp takes non-const pointers but does not write through them; the strings outlive
    // the call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // PATH is searched for argv[0]; on failure pid_ is set to -1 so Started() reports false.
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must close its copy of the write end; otherwise read never sees end of file after
    // the child exits.
    if (pipeOut) {
      close(out[1]);
      out_ = out[0];
    }
  }
  // The child is terminated and then reaped so no zombie or stray server outlives the test; Wait()
  // clears pid_, so this runs at most once.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Wait();
    }
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }

  // Output read until the text holds "port N " (the banner of the server), waiting at most `limit`;
  // empty when it did not come.
  std::string ReadBanner(std::chrono::milliseconds limit) {
    // Reads accumulate into text because the banner may arrive split across reads. Timeout, poll
    // error, read error and end of file all return empty.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (BannerPort(text) == 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[256];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return {};
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

  // The N of the first "port N " in `text`; 0 when there is none yet.
  static int BannerPort(const std::string& text) {
    // "port 8000 (" yields 8000. A number not yet followed by a space returns 0, so a banner cut
    // off mid-number keeps ReadBanner reading. Only the first "port " is looked at, and any
    // non-digit between it and the space gives 0.
    const auto at = text.find("port ");
    if (at == std::string::npos) return 0;
    const auto end = text.find(' ', at + 5);
    if (end == std::string::npos || end == at + 5) return 0;
    const std::string digits = text.substr(at + 5, end - at - 5);
    return digits.find_first_not_of("0123456789") == std::string::npos ? std::stoi(digits) : 0;
  }

  // The exit status (-1 when it did not exit normally).
  int Wait() {
    // pid_ is cleared before waiting, so a later Wait or the destructor does not wait on the same
    // child again.
    int status = 0;
    const pid_t pid = pid_;
    pid_ = -1;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Runs a shell command; its exit status.
int Shell(const std::string& command) { return std::system(command.c_str()); }

using qv::testing::ReadFile;

// ---- Handler calls, observed as they happen.

// Lets the test wait, bounded, for a condition on the calls recorded so far.
class CallWatch {
 public:
  // Taking and releasing the mutex before notifying closes a gap. A waiter may have checked its
  // predicate under mu_ and not yet slept. The empty lock makes the waiter either already asleep
  // or bound to see the change on its next check, so no wake-up is lost.
  void Changed() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }
  template <class Pred>
  bool WaitFor(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock lock(mu_);
    // Returns the predicate's last value: false when the limit passed with it still false.
    return cv_.wait_for(lock, limit, pred);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Forwards each call to the wrapped handler first and notifies afterwards, so a woken waiter
// already finds the call recorded.
class WatchedHandler final : public TcpConnectionHandler {
 public:
  WatchedHandler(std::unique_ptr<TcpConnectionHandler> inner, std::shared_ptr<CallWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  void OnClear() override {
    inner_->OnClear();
    watch_->Changed();
  }
  DecoderResponse OnRequest(capture::PacketTime ts, TcpReader* reader) override {
    DecoderResponse r = inner_->OnRequest(ts, reader);
    watch_->Changed();
    return r;
  }
  void OnReset() override {
    inner_->OnReset();
    watch_->Changed();
  }
  DecoderResponse OnResponse(capture::PacketTime ts, TcpReader* reader) override {
    DecoderResponse r = inner_->OnResponse(ts, reader);
    watch_->Changed();
    return r;
  }

 private:
  std::unique_ptr<TcpConnectionHandler> inner_;
  std::shared_ptr<CallWatch> watch_;
};

// The payload bytes delivered to the handlers in one direction ("req" or "rsp"), in call order.
struct Delivered {
  std::string bytes;
  int calls = 0;
  bool ordered = true;  // time stamps never went back
  std::set<char> connections;
};
// Keeps calls whose text starts with the direction and a space, skips the "nil" ones, and
// concatenates the rest. It counts them, collects their connection ids, and clears ordered if any
// time stamp is below the one before.
Delivered DeliveredBytes(const CallLog& log, const std::string& what) {
  Delivered d;
  capture::PacketTime last{};
  for (const testing::Call& c : log.All()) {
    if (!c.text.starts_with(what + " ") || c.text == what + " nil") continue;
    d.bytes += c.text.substr(what.size() + 1);
    ++d.calls;
    d.connections.insert(c.id);
    if (c.ts < last) d.ordered = false;
    last = c.ts;
  }
  return d;
}

// ---- Opening live handles.

TEST(LiveOpen, LoopbackWithTheMinimumTimeout) {
  SKIP_UNLESS_ROOT();
  struct Case {
    int timeout;
    bool promisc;
    int wantTimeout;
  };
  // A timeout of 0 or below comes back as 10, while 250 is kept; promiscuous mode reads back as 1
  // or 0.
  for (const Case& c : {Case{0, false, 10}, Case{-5, false, 10}, Case{250, true, 250}}) {
    auto r = CustomPcapOpenLive("lo", 1 << 20, 65535, c.promisc, c.timeout);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value->Timeout(), c.wantTimeout);
    EXPECT_EQ(r.value->Snaplen(), 65535);
    EXPECT_EQ(r.value->Promisc(), c.promisc ? 1 : 0);
    EXPECT_EQ(r.value->Datalink(), capture::kLinkTypeEthernet);
    EXPECT_EQ(r.value->Device(), "lo");
  }
}

// The inode of the thread's network-namespace link identifies the namespace; 0 when stat fails.
std::uint64_t ThreadNetNamespace() {
  struct stat st {};
  return stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// A network name space with a veth pair of its own, removed at the end.
class NamespaceFixture : public ::testing::Test {
 protected:
  // Names built from the pid keep concurrent runs apart. The device names stay at most 10
  // characters, within the Linux interface-name limit. A namespace left by an earlier run with
  // this pid is deleted first.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "name spaces need root";
    name_ = "qvsniff" + std::to_string(getpid());
    device_ = "qvsn" + std::to_string(getpid() % 100000) + "a";
    const std::string peer = "qvsn" + std::to_string(getpid() % 100000) + "b";
    Shell("ip netns del " + name_ + " 2>/dev/null");
    const std::string cmd = "ip netns add " + name_ + " && ip -n " + name_ + " link add " + device_ +
                            " type veth peer name " + peer + " && ip -n " + name_ + " link set " + device_ +
                            " up && ip -n " + name_ + " link set " + peer + " up";
    ASSERT_EQ(Shell(cmd), 0) << cmd;
    // made_ is set only after every command succeeded, so a skipped or failed setup deletes
    // nothing.
    made_ = true;
  }
  void TearDown() override {
    if (made_) {
      EXPECT_EQ(Shell("ip netns del " + name_), 0);
    }
  }

  // Enters the name space on the calling thread; the action returns the thread where it was.
  NetNamespaceEntry Enter() const {
    // The returned action opens the namespace that ip netns add pinned here and keeps a descriptor
    // to the thread's current one. It switches with setns, then hands back a closure that switches
    // back and closes that descriptor.
    const std::string path = "/var/run/netns/" + name_;
    return [path] {
      const int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      EXPECT_EQ(setns(target, CLONE_NEWNET), 0);
      close(target);
      return std::function<void()>([self] {
        EXPECT_EQ(setns(self, CLONE_NEWNET), 0);
        close(self);
      });
    };
  }

  std::string name_;
  std::string device_;
  bool made_ = false;
};

TEST_F(NamespaceFixture, OpensTheDeviceOfTheJoinedNamespaceAndLeavesIt) {
  // The thread's namespace is captured so the test can later check that each open left the thread
  // where it began.
  const std::uint64_t home = ThreadNetNamespace();

  LogCapture logs;
  // Opened from the process's own namespace, the device cannot be found, and exactly one
  // activation failure is logged.
  auto outside = CustomPcapOpenLive(device_, 1 << 20, 65535, false, 0, ProcessNetNamespace());
  EXPECT_TRUE(outside.err) << "the device exists only inside the name space";
  EXPECT_EQ(logs.Matching("Activate failed:").size(), 1u);

  auto inside = CustomPcapOpenLive(device_, 1 << 20, 65535, false, 0, Enter());
  ASSERT_FALSE(inside.err) << inside.err.Message();
  EXPECT_EQ(inside.value->Datalink(), capture::kLinkTypeEthernet);
  EXPECT_EQ(ThreadNetNamespace(), home);

  Netdevice d;
  d.Name = device_;
  // With one VLAN level the logged filter must carry a vlan clause for the bound address. In the
  // C++ literal, \\tcp becomes \tcp in the filter text.
  d.Binds = {*TcpAddr::FromText("10.201.0.1", 9200)};
  SnifferSettings s;
  s.vlanLevels = 1;
  s.enterNamespace = Enter();
  auto sniffer = NewTcpConnectionSniffer(d, 1 << 20, 65535, 0, s);
  ASSERT_FALSE(sniffer.err) << sniffer.err.Message();
  EXPECT_EQ(sniffer.value->Device(), device_);
  EXPECT_EQ(ThreadNetNamespace(), home);
  EXPECT_EQ(logs.Matching("[" + device_ + "] Applying filter [").size(), 1u);
  EXPECT_EQ(logs.Matching("or (vlan and (ip proto \\tcp and ((dst host 10.201.0.1 and dst port 9200)").size(),
            1u);
}

// ---- A sniffer on lo between a real HTTP server and a real client.

class HttpOnLoopback : public ::testing::TestWithParam<const char*> {};

TEST_P(HttpOnLoopback, EveryRequestAndResponseSegmentReachesTheHandlerInOrder) {
  SKIP_UNLESS_ROOT();
  const std::string addr = GetParam();
  // A colon in the parameter marks the IPv6 case.
  const bool v6 = addr.find(':') != std::string::npos;
  const std::string dir = testing::TempPath("www");
  std::filesystem::create_directories(dir);
  std::string body;
  // More than 1 MiB of numbered lines makes the body span many segments, so a lost, doubled or
  // reordered segment changes the delivered bytes.
  for (int i = 0; body.size() < (1u << 20); ++i) body += Sprintf("line %07d of the served file\n", i);
  std::ofstream(dir + "/data.bin", std::ios::binary) << body;

  // Port 0 lets the system pick a free port, which is then read from the server's banner. -u keeps
  // Python from buffering that banner in the pipe.
  Child server({"python3", "-u", "-m", "http.server", "--bind", addr, "--directory", dir, "--protocol",
                "HTTP/1.1", "0"},
               true, dir + ".server.err");
  ASSERT_TRUE(server.Started());
  const int port = Child::BannerPort(server.ReadBanner(60s));
  ASSERT_GT(port, 0) << "no server: " << ReadFile(dir + ".server.err");

  // Bindings as the agent resolves them for the device.
  const std::string bind = (v6 ? "[" + addr + "]" : addr) + ":" + std::to_string(port);
  // DenormalizeBindings must turn the bind string into exactly one binding on lo.
  Netdevice dev = DenormalizeBindings(bind, v6, true, "lo");
  ASSERT_FALSE(dev.Err) << dev.Err.Message();
  ASSERT_EQ(dev.Binds.size(), 1u);

  LogCapture logs;
  auto calls = std::make_shared<CallLog>();
  auto watch = std::make_shared<CallWatch>();
  SnifferSettings s;
  s.supportIPv6 = v6;
  // Every handler the sniffer makes records into calls and notifies watch after each call.
  s.handlerFactory = [inner = testing::RecordingFactory(calls, testing::AlwaysDone), watch] {
    return std::make_unique<WatchedHandler>(inner(), watch);
  };
  auto made = NewTcpConnectionSniffer(dev, 16 << 20, 262144, 0, s);
  ASSERT_FALSE(made.err) << made.err.Message();
  std::shared_ptr<TcpConnectionSniffer> sniffer = made.value;
  // Connection events land in a channel of capacity 64 that the test drains only after the sniffer
  // stops.
  auto events = MakeChan<ConnectionState>(64);
  sniffer->SetConnectionEvent(events);
  const std::string host = v6 ? "::1" : "127.0.0.1";
  // The filter matches the server's host and port in either direction; for IPv4 it is prefixed
  // with ip proto \tcp, for IPv6 with tcp.
  EXPECT_EQ(logs.Matching(Sprintf("[lo] Applying filter [")).size(), 1u);
  EXPECT_EQ(logs.Matching(Sprintf("]: %s((dst host %s and dst port %d) or (src host %s and src port %d))",
                                  v6 ? "tcp and " : "ip proto \\tcp and ", host, port, host, port))
                .size(),
            1u);
  // The sniffer runs on its own thread until nukeAllSniffers stops it below.
  std::thread run([&] { sniffer->Run(100); });

  // A request large enough to take several segments, with position-dependent content.
  std::vector<std::string> pads;
  // -g stops curl from treating an IPv6 URL's brackets as a glob pattern. -D saves the received
  // headers, so headers plus body give the exact response bytes.
  std::vector<std::string> args = {"curl", "-sS",        "-g", "--max-time",    "60",
                                   "-o",   dir + "/got", "-D", dir + "/headers"};
  for (int i = 0; i < 3; ++i) {
    std::string pad;
    for (int j = 0; pad.size() < 30000; ++j) pad += Sprintf("%d.%05d-", i, j);
    pads.push_back(Sprintf("X-Pad%d: %s\r\n", i, pad));
    args.push_back("-H");
    args.push_back(Sprintf("X-Pad%d: %s", i, pad));
  }
  args.push_back("http://" + (v6 ? "[" + addr + "]" : addr) + ":" + std::to_string(port) + "/data.bin");
  Child client(args, false, dir + ".curl.err");
  ASSERT_TRUE(client.Started());
  EXPECT_EQ(client.Wait(), 0) << ReadFile(dir + ".curl.err");
  const std::string response = ReadFile(dir + "/headers") + ReadFile(dir + "/got");
  EXPECT_EQ(ReadFile(dir + "/got"), body);

  // Stop once the handler has been given the whole response (bounded), then check every byte.
  const bool complete =
      watch->WaitFor(60s, [&] { return DeliveredBytes(*calls, "rsp").bytes.size() >= response.size(); });
  nukeAllSniffers();
  run.join();
  ASSERT_TRUE(complete) << "response bytes delivered: " << DeliveredBytes(*calls, "rsp").bytes.size()
                        << " of " << response.size();

  const Delivered req = DeliveredBytes(*calls, "req");
  const Delivered rsp = DeliveredBytes(*calls, "rsp");
  // Both directions must come from the one connection the recording factory labels 'a'.
  EXPECT_EQ(req.connections, std::set<char>{'a'});
  EXPECT_EQ(rsp.connections, std::set<char>{'a'});
  EXPECT_TRUE(req.ordered);
  EXPECT_TRUE(rsp.ordered);
  EXPECT_GE(req.calls, 2) << "the request should span segments";
  EXPECT_GE(rsp.calls, 2) << "the response should span segments";
  EXPECT_TRUE(req.bytes.starts_with("GET /data.bin HTTP/1.1\r\nHost: ")) << req.bytes.substr(0, 80);
  EXPECT_TRUE(req.bytes.ends_with("\r\n\r\n"));
  for (const std::string& pad : pads) EXPECT_NE(req.bytes.find(pad), std::string::npos);
  EXPECT_TRUE(rsp.bytes == response) << "response differs: " << rsp.bytes.size() << " bytes delivered, "
                                     << response.size() << " received by the client";

  // TryRecv drains the events without blocking; the first recorded event must be the opening SYN.
  std::vector<ConnectionState> seen;
  while (auto e = events->TryRecv()) seen.push_back(*e);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), ConnectionState::ConnOpenSyn);
}

// Instantiations are named by position: index 0 is the IPv4 address, index 1 the IPv6 one.
INSTANTIATE_TEST_SUITE_P(Families, HttpOnLoopback, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.index == 0 ? "IPv4" : "IPv6"); });

}  // namespace
}  // namespace qv::tcp
