// The real thing: a network name space made with `ip netns`, a listener inside it whose environment
// carries a container HOSTNAME, found and joined through the real /proc; the interfaces then seen are
// the name space's own, and the process watchdog notices when the listener ends. Needs root and
// iproute2; skips otherwise.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "bind_test_support.h"
#include "tcp/bindings.h"
#include "tcp/capture_devices.h"
#include "tcp/netns.h"
#include "tcp/proc_scan.h"

// environ goes to posix_spawnp, so `ip` starts with the test's own environment. `env -i` then
// empties it, and the listener sees only HOSTNAME.
extern char** environ;

namespace qv::tcp {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::Logged;
using ::testing::Not;

// Address given to qvt0 inside the name space. It must later show up as one of the listener's
// binds, and no host interface carries it.
constexpr const char* kAddr = "10.213.7.1";
// The listener binds every address on a port the kernel picks (port 0). It prints that port with a
// flush so the parent's byte-by-byte read gets it at once. It then blocks reading stdin, so it
// lives until the test closes that pipe.
constexpr const char* kListener =
    "import socket, sys\n"
    "s = socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('0.0.0.0', 0))\n"
    "s.listen()\n"
    "print(s.getsockname()[1], flush=True)\n"
    "sys.stdin.read()\n";

// Output is discarded, and the result is true only when system() reports status 0. Callers use it
// both for checks that skip or assert and for cleanup whose failure is ignored.
bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class NetnsContainer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every skip comes before anything is created, so created_ stays false and TearDown deletes
    // nothing.
    if (::geteuid() != 0) GTEST_SKIP() << "creating network name spaces needs root";
    if (!Shell("ip netns list")) GTEST_SKIP() << "ip netns (iproute2) is not available";
    if (::access("/usr/bin/python3", X_OK) != 0)
      GTEST_SKIP() << "/usr/bin/python3 is needed for the listener";
    // The pid suffix keeps concurrent runs from sharing one name space.
    name_ = "qvtest-" + std::to_string(::getpid());
    Shell("ip netns del " + name_);  // left over by a killed run of the same pid
    ASSERT_TRUE(Shell("ip netns add " + name_)) << "ip netns add failed";
    // Set right after creation, so TearDown still deletes the name space when a later ASSERT
    // returns early from SetUp.
    created_ = true;
    ASSERT_TRUE(Shell("ip -n " + name_ + " link set lo up"));
    // Both ends of the veth pair stay inside the name space. This gives it a non-loopback
    // interface, qvt0, that the host does not have.
    ASSERT_TRUE(Shell("ip -n " + name_ + " link add qvt0 type veth peer name qvt1"));
    ASSERT_TRUE(Shell("ip -n " + name_ + " addr add " + kAddr + "/24 dev qvt0"));
    ASSERT_TRUE(Shell("ip -n " + name_ + " link set qvt0 up"));
    ASSERT_TRUE(Shell("ip -n " + name_ + " link set qvt1 up"));
    StartListener();
  }

  void TearDown() override {
    StopListener();
    if (created_) Shell("ip netns del " + name_);
  }

  // `ip netns exec` and env exec in place, so the spawned pid is the listener's.
  void StartListener() {
    // in carries the listener's stdin and out its stdout. O_CLOEXEC keeps the parent's pipe ends
    // out of the child, and adddup2 gives the child descriptors 0 and 1 without that flag.
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // `env -i` leaves HOSTNAME as the only variable, so the container name can only come from the
    // environment. Each stage execs in place, so the spawned pid ends up being the python process.
    std::vector<std::string> args = {
        "ip", "netns",  "exec", name_, "env", "-i", "HOSTNAME=4F1C2A3B5D6E", "/usr/bin/python3",
        "-c", kListener};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp looks "ip" up on PATH and stores the child's pid in pid_.
    const int rc = posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The write end is kept before rc is checked, so StopListener closes it even if the spawn
    // failed.
    stdin_ = in[1];
    ASSERT_EQ(rc, 0) << "spawn ip netns exec";
    // Reads stdout one byte at a time up to the first newline. This blocks until the listener is
    // bound and listening. If the child dies first, EOF ends the loop with whatever was read.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // An empty line means the listener exited before printing its port.
    ASSERT_FALSE(line.empty()) << "the listener did not report its port";
    port_ = line;
  }

  // Closing its standard input ends the listener; it is then reaped so that its /proc entry goes.
  void StopListener() {
    // Closing the write end gives the listener EOF, so sys.stdin.read returns and the script ends.
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      int status = 0;
      // WNOHANG returns 0 while the child still runs. It is then sent SIGTERM and waited for, so
      // the call never returns with the process alive.
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, &status, 0);
      }
    }
    // Reset, so the call from TearDown after the test's own StopListener does nothing.
    pid_ = 0;
  }

  std::string name_;
  bool created_ = false;
  pid_t pid_ = 0;
  // -1 means no pipe end is held.
  int stdin_ = -1;
  // The port as decimal text, pasted into the expected bind strings.
  std::string port_;
};

TEST_F(NetnsContainer, FindsJoinsAndWatchesTheContainerProcess) {
  FakeClock clock;
  // Stays -1 until the exit callback runs; the test expects 0.
  std::atomic<int> exitStatus{-1};
  auto exited = MakeSignal();
  NetNamespaces::Options options;
  options.clock = &clock;
  // exit records the status and closes the signal the test waits on, instead of ending the
  // process.
  options.exit = [&](int status) {
    exitStatus = status;
    exited->CloseOnce();
  };
  NetNamespaces ns(options);
  ns.EnableNamespaces();
  // The main thread's own name space. Comparing against it shows that neither the join nor the
  // device listing moves this thread.
  const std::uint64_t hostInode = NamespaceInodeAt("/proc/thread-self/ns/net");
  ASSERT_NE(ns.DefaultInode(), 0u);
  // Precondition: the listener really is in another name space, otherwise the join checks would
  // prove nothing.
  ASSERT_NE(NamespaceInode("/proc", pid_), hostInode);

  auto process = ns.ProcessBindings(pid_, true);
  ASSERT_TRUE(process) << "no bindings found for the listener " << pid_;
  // The upper-case HOSTNAME comes back lower-cased after "HN=". The bind is the wildcard address
  // the listener used.
  EXPECT_EQ(process->String(), "HN=4f1c2a3b5d6e@(0.0.0.0:" + port_ + ")");

  auto wanted = ParseBindings("HN=4f1c2a3b5d6e@(0.0.0.0:" + port_ + ")", true);
  ASSERT_TRUE(wanted);
  // Exactly one process matches: the listener.
  EXPECT_THAT(ns.Candidates(*wanted), ElementsAre(pid_));

  // The join switches the thread that makes it, and no other.
  bool joined = false;
  std::uint64_t joinerInode = 0;
  Logged log;
  // The join runs on a throwaway thread. Afterwards that thread reads the listener's inode while
  // the main thread still reads the host's.
  std::thread([&] {
    joined = ns.SetupNetNamespace(*wanted);
    joinerInode = NamespaceInodeAt("/proc/thread-self/ns/net");
  }).join();
  ASSERT_TRUE(joined);
  EXPECT_EQ(ns.JoinedPid(), pid_);
  EXPECT_EQ(joinerInode, NamespaceInode("/proc", pid_));
  EXPECT_EQ(NamespaceInodeAt("/proc/thread-self/ns/net"), hostInode);
  EXPECT_TRUE(log.Has("INFO Joined net namespace of PID " + std::to_string(pid_)));

  // Listing devices enters the name space for the call only: its interfaces, not the host's.
  DeviceDiscovery::Sources sources;
  // Discovery calls this around its listing. The value it returns restores the thread afterwards,
  // as the netns tests show with the release callable.
  sources.enterNamespace = [&] { return ns.SetDefaultNetNamespace(); };
  DeviceDiscovery dd(sources);
  auto hostList = SystemInterfaces();
  ASSERT_TRUE(hostList.ok());
  std::vector<Netdevice> devices = dd.GetCaptureDevices("", wanted->GetBinds(), false, false);
  ASSERT_EQ(devices.size(), 1u);
  std::vector<std::string> binds;
  for (const TcpAddr& a : devices[0].Binds) binds.push_back(BindStr(a));
  EXPECT_THAT(binds, ElementsAre(std::string(kAddr) + ":" + port_, "127.0.0.1:" + port_));
  // No host interface is qvt0, and no non-loopback host address appears among the binds. So the
  // list was taken inside the name space.
  for (const OsInterface& itf : hostList.value) {
    EXPECT_NE(itf.Name, "qvt0");
    for (const std::string& a : itf.Addrs) {
      const std::string ip = a.substr(0, a.find('/'));
      if (ip != "127.0.0.1") {
        EXPECT_THAT(binds, Not(Contains(ip + ":" + port_)));
      }
    }
  }
  EXPECT_TRUE(log.Has("IFlist/pcap:"));
  EXPECT_TRUE(log.Has("<Iface: qvt0 Flags: up|broadcast|multicast"));
  // Against qvt0 the wildcard is rewritten as the interface name with its concrete address.
  EXPECT_EQ(dd.DenormalizeBindings(wanted->GetBinds(), false, true, "qvt0").String(),
            "qvt0(" + std::string(kAddr) + ":" + port_ + ")");
  // After listing, the main thread is still in the host's name space.
  EXPECT_EQ(NamespaceInodeAt("/proc/thread-self/ns/net"), hostInode);

  // The listener ends: the watchdog notices at its next look and exits 10 seconds later.
  clock.BlockUntilTimers(1);
  StopListener();
  // Five seconds brings the watchdog's next look. It finds the pid gone and arms a 10-second
  // timer, which the next line waits for.
  clock.Advance(5s);
  clock.BlockUntilTimers(1);
  EXPECT_TRUE(log.Has("disappeared, exiting in 10 seconds"));
  EXPECT_FALSE(exited->Closed());
  // The remaining 10 seconds fire exit with status 0. WaitFor leaves time for the callback's
  // thread.
  clock.Advance(10s);
  ASSERT_TRUE(exited->WaitFor(10s));
  EXPECT_EQ(exitStatus.load(), 0);
}

TEST_F(NetnsContainer, WrongNameOrPortMatchesNothing) {
  NetNamespaces ns;
  ns.EnableNamespaces();
  Logged log;
  // The right port under a wrong name. In the next line, the right name with a concrete address
  // the listener never bound, since it holds 0.0.0.0. Each fails, logs one warning and joins
  // nothing.
  auto otherName = ParseBindings("HN=aaaaaaaaaaaa@(0.0.0.0:" + port_ + ")", false);
  auto otherPort = ParseBindings("HN=4f1c2a3b5d6e@(10.213.7.1:" + port_ + ")", false);
  EXPECT_FALSE(ns.SetupNetNamespace(*otherName));
  EXPECT_FALSE(ns.SetupNetNamespace(*otherPort));
  EXPECT_EQ(ns.JoinedPid(), 0);
  EXPECT_THAT(log.Messages(),
              ElementsAre("WARN SetupNetNamespace cannot match bindings " + otherName->String(),
                          "WARN SetupNetNamespace cannot match bindings " + otherPort->String()));
}

}  // namespace
}  // namespace qv::tcp
