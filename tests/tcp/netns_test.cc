// Container name spaces over /proc trees written by the test: support by kernel release, process
// bindings, the choice of the one matching process, the join and its failures, and the process
// watchdog on a fake clock. Joining needs root; those tests join the test's own name space through
// a link in the tree and skip without root.

#include "tcp/netns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/clock.h"
#include "base/signal.h"
#include "bind_test_support.h"
#include "tcp/proc_scan.h"

namespace qv::tcp {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Environ;
using testing::FakeProcess;
using testing::Hex4;
using ::testing::IsEmpty;
using testing::Logged;
using testing::TcpRow;
using testing::TempTree;

// Lower-case form of the name, as a valid container name is reported.
constexpr const char* kHostname = "4f1c2a3b5d6e";

// A container process listening on 172.17.0.2 at `ports` (socket inodes pid*100 + i).
FakeProcess Container(int pid, const std::string& hostname, const std::vector<int>& ports) {
  FakeProcess p;
  p.pid = pid;
  // HOSTNAME comes after PATH, so it is not the first entry of the environment.
  p.environ = Environ({"PATH=/usr/bin", "HOSTNAME=" + hostname});
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // Socket inodes: pid 100 with two ports gets 10000 and 10001. Different pids get different
    // inodes, so no process claims another's sockets.
    const auto inode = static_cast<std::uint64_t>(pid * 100 + static_cast<int>(i));
    p.tcp += TcpRow(static_cast<int>(i), Hex4(172, 17, 0, 2, ports[i]), "0A", inode);
    // The fd link names the row's inode; that link is what ties the socket to this process.
    p.fdTargets.push_back("socket:[" + std::to_string(inode) + "]");
  }
  return p;
}

class NetnsTree : public ::testing::Test {
 protected:
  // Default name-space files for pid 1 and for self. The fallback test removes pid 1's to show
  // self is used next.
  NetnsTree() {
    tree_.File("1/ns/net", "");
    tree_.File("self/ns/net", "");
  }

  // The default release is a 4.x kernel, which counts as supporting name spaces. Tests of old
  // kernels pass another string.
  NetNamespaces::Options Options(const char* release = "4.15.0-1043-aws") {
    NetNamespaces::Options o;
    o.procRoot = tree_.Root();
    o.clock = &clock_;
    // The watchdog's exit is caught here: the status is stored and exited_ closes, so the test
    // process keeps running.
    o.exit = [this](int status) {
      exitStatus_ = status;
      exited_->CloseOnce();
    };
    // Only the pointer is captured. Every caller passes a string literal, so it outlives the
    // options.
    o.osRelease = [release]() -> Result<std::string> { return {release, {}}; };
    return o;
  }

  // Parse failures count as test failures. An empty Bindings is returned so the test can run on.
  Bindings Parse(const std::string& text) {
    auto b = ParseBindings(text, false);
    EXPECT_TRUE(b) << text;
    return b ? *b : Bindings{};
  }

  TempTree tree_;
  FakeClock clock_;
  std::atomic<int> exitStatus_{-1};
  std::shared_ptr<Signal> exited_ = MakeSignal();
};

TEST_F(NetnsTree, OldKernelsHaveNoNameSpaceSupport) {
  Container(100, kHostname, {9200}).WriteTo(tree_);
  // A 2.6 release and an unparsable one both mean no support. DefaultInode is 0, ContainerName
  // errs, no bindings are found, and the join only warns that it cannot match.
  for (const char* release : {"2.6.32-754.el6.x86_64", "garbage"}) {
    NetNamespaces ns(Options(release));
    ns.EnableNamespaces();
    EXPECT_EQ(ns.DefaultInode(), 0u) << release;
    EXPECT_EQ(ns.ContainerName(100).err.Message(), "no NS support");
    EXPECT_FALSE(ns.ProcessBindings(100, false));
    Logged log;
    EXPECT_FALSE(ns.SetupNetNamespace(Parse("HN=4f1c2a3b5d6e@(172.17.0.2:9200)")));
    EXPECT_THAT(
        log.Messages(),
        ElementsAre("WARN SetupNetNamespace cannot match bindings HN=4f1c2a3b5d6e@(172.17.0.2:9200)"));
  }
  // "3.0" is enough for support, and the default inode then is pid 1's.
  NetNamespaces ns(Options("3.0"));
  ns.EnableNamespaces();
  EXPECT_EQ(ns.DefaultInode(), NamespaceInode(tree_.Root(), 1));
}

TEST_F(NetnsTree, DefaultInodeFallsBackToOwnNameSpace) {
  // With pid 1 gone, the default comes from self/ns/net.
  tree_.Remove("1");
  NetNamespaces ns(Options());
  ns.EnableNamespaces();
  EXPECT_NE(ns.DefaultInode(), 0u);
  EXPECT_EQ(ns.DefaultInode(), NamespaceInodeAt(tree_.Path("self/ns/net")));
}

TEST_F(NetnsTree, ProcessBindings) {
  // An upper-case HOSTNAME is accepted and reported lower-cased.
  Container(100, "4F1C2A3B5D6E", {8034, 9200}).WriteTo(tree_);
  FakeProcess noName = Container(101, "web", {9200});
  noName.WriteTo(tree_);
  Container(102, kHostname, {9200}).WriteTo(tree_);
  // Pid 102's net link now points at pid 1's file, so it shares the default name space and has no
  // container bindings.
  tree_.Remove("102/ns");
  tree_.Link("102/ns/net", tree_.Path("1/ns/net"));  // lives in the host's name space
  Container(103, kHostname, {}).WriteTo(tree_);      // listens nowhere

  NetNamespaces ns(Options());
  ns.EnableNamespaces();
  Logged log;
  auto b = ns.ProcessBindings(100, false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->String(), "HN=4f1c2a3b5d6e@(172.17.0.2:8034,172.17.0.2:9200)");
  // The debug line shows the process's inode, then the default inode inside "(!=...)".
  const std::string inodes =
      std::to_string(NamespaceInode(tree_.Root(), 100)) + "(!=" + std::to_string(ns.DefaultInode()) + ")";
  EXPECT_TRUE(log.Has("DEBUG pid 100 inode " + inodes + " binding 172.17.0.2:8034"));
  EXPECT_TRUE(log.Has("DEBUG pid 100 inode " + inodes + " binding 172.17.0.2:9200"));

  log.Clear();
  // "web" is not a valid name, and the cgroup file holds neither path. The warning gathers each
  // source's reason.
  EXPECT_FALSE(ns.ProcessBindings(101, false));
  EXPECT_THAT(log.Messages(),
              ElementsAre("WARN Cannot retrieve container name: invalid environ.HOSTNAME web; "
                          "/docker/ not found; /lxc/ not found; "));
  log.Clear();
  // With true the same failures log nothing. The lines after it cover the host name space (102),
  // no listening socket (103) and no such process (104).
  EXPECT_FALSE(ns.ProcessBindings(101, true));
  EXPECT_FALSE(ns.ProcessBindings(102, false));
  EXPECT_FALSE(ns.ProcessBindings(103, true));
  EXPECT_FALSE(ns.ProcessBindings(104, false));  // no such process
  EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST_F(NetnsTree, CandidatesMatchTheNameAndEveryWantedBindInAnyOrder) {
  Container(100, kHostname, {8034, 9200}).WriteTo(tree_);
  Container(101, "aaaaaaaaaaaa", {9300, 9200, 8034}).WriteTo(tree_);
  Container(102, "bbbbbbbbbbbb", {9200}).WriteTo(tree_);
  Container(1, kHostname, {9200, 8034}).WriteTo(tree_);  // process 1 is never a candidate

  NetNamespaces ns(Options());
  ns.EnableNamespaces();
  struct Case {
    const char* wanted;
    std::vector<int> pids;
  };
  // A process matches when it has the wanted name and every wanted bind, in any order. Extra binds
  // of its own are allowed. One missing bind or another name gives no match, and bindings without
  // a name match no container.
  const Case cases[] = {
      {"HN=4f1c2a3b5d6e@(172.17.0.2:9200,172.17.0.2:8034)", {100}},
      {"HN=4f1c2a3b5d6e@(172.17.0.2:8034)", {100}},
      {"HN=aaaaaaaaaaaa@(172.17.0.2:8034,172.17.0.2:9200)", {101}},  // listens on a third port as well
      {"HN=4f1c2a3b5d6e@(172.17.0.2:9300)", {}},
      {"HN=cccccccccccc@(172.17.0.2:9200)", {}},
      {"172.17.0.2:9200", {}},  // the host's name space is never a container's
  };
  for (const Case& c : cases) EXPECT_EQ(ns.Candidates(Parse(c.wanted)), c.pids) << c.wanted;
}

TEST_F(NetnsTree, SetupFailsOnNoneOrSeveralMatches) {
  Container(100, kHostname, {9200}).WriteTo(tree_);
  Container(107, kHostname, {9200, 8034}).WriteTo(tree_);
  NetNamespaces ns(Options());
  ns.EnableNamespaces();
  Logged log;
  // Unnamed bindings while nothing is joined succeed without joining.
  EXPECT_TRUE(ns.SetupNetNamespace(Parse("10.0.0.5:9200")));  // nothing joined: nothing to do
  // Pids 100 and 107 both have the name and 9200. The choice is ambiguous, so the warning lists
  // both in ascending order and nothing is joined.
  EXPECT_FALSE(ns.SetupNetNamespace(Parse("HN=4f1c2a3b5d6e@(172.17.0.2:9200)")));
  // No process holds 9201, so nothing matches.
  EXPECT_FALSE(ns.SetupNetNamespace(Parse("HN=4f1c2a3b5d6e@(172.17.0.2:9201)")));
  EXPECT_THAT(log.Messages(),
              ElementsAre("WARN Bindings HN=4f1c2a3b5d6e@(172.17.0.2:9200) match 2>1 PIDs: [100 107]",
                          "WARN SetupNetNamespace cannot match bindings HN=4f1c2a3b5d6e@(172.17.0.2:9201)"));
  EXPECT_EQ(ns.JoinedPid(), 0);
}

TEST_F(NetnsTree, JoinFailsOnAFileThatIsNoNameSpace) {
  Container(100, kHostname, {9200}).WriteTo(tree_);
  NetNamespaces ns(Options());
  ns.EnableNamespaces();
  Logged log;
  // Matching succeeds, but pid 100's ns/net is an ordinary empty file from the tree, so only the
  // join itself fails.
  EXPECT_FALSE(ns.SetupNetNamespace(Parse("HN=4f1c2a3b5d6e@(172.17.0.2:9200)")));
  EXPECT_THAT(log.Messages(), ElementsAre("WARN Cannot join net namespace of PID 100"));
  EXPECT_EQ(ns.JoinedPid(), 0);
  // With nothing joined, entering the default name space changes nothing.
  const std::uint64_t before = NamespaceInodeAt("/proc/thread-self/ns/net");
  // The returned release callable is run at once; neither step moves the thread.
  ns.SetDefaultNetNamespace()();
  EXPECT_EQ(NamespaceInodeAt("/proc/thread-self/ns/net"), before);
}

// Processes whose name-space file is a link to the test's own name space: joining them works and
// changes nothing for the rest of the test process.
class NetnsJoin : public NetnsTree {
 protected:
  // Only skips without root; the tree comes from the NetnsTree constructor.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "joining a network name space needs root (CAP_SYS_ADMIN)";
  }
  // Pid's net link is replaced by one to the test process's own name space. A root join then
  // succeeds yet leaves every thread where it was.
  void LinkToOwnNameSpace(int pid) {
    tree_.Remove(std::to_string(pid) + "/ns");
    tree_.Link(std::to_string(pid) + "/ns/net", "/proc/" + std::to_string(::getpid()) + "/ns/net");
  }
};

TEST_F(NetnsJoin, JoinsOnceThenWatchesTheProcessUntilItIsGone) {
  Container(100, kHostname, {9200}).WriteTo(tree_);
  LinkToOwnNameSpace(100);
  NetNamespaces ns(Options());
  ns.EnableNamespaces();
  Logged log;
  ASSERT_TRUE(ns.SetupNetNamespace(Parse("HN=4f1c2a3b5d6e@(172.17.0.2:9200)")));
  EXPECT_EQ(ns.JoinedPid(), 100);
  EXPECT_TRUE(log.Has("INFO Joined net namespace of PID 100"));

  // Once joined, bindings without a name space cannot go back to the default one.
  EXPECT_FALSE(ns.SetupNetNamespace(Parse("10.0.0.5:9200")));
  // The warning names the joined pid and the wanted 0.
  EXPECT_TRUE(log.Has("WARN Cannot change non-default namespace 100 to 0"));

  // Entering and leaving on another thread.
  std::thread([&] {
    const std::uint64_t before = NamespaceInodeAt("/proc/thread-self/ns/net");
    // The value returned restores the thread's earlier name space when called.
    auto release = ns.SetDefaultNetNamespace();
    // The tree's pid 100 links to the test's own name space, so the inode read equals the one
    // reached through the tree.
    EXPECT_EQ(NamespaceInodeAt("/proc/thread-self/ns/net"), NamespaceInode(tree_.Root(), 100));
    release();
    EXPECT_EQ(NamespaceInodeAt("/proc/thread-self/ns/net"), before);
  }).join();

  // The watchdog looks every 5 seconds; while the process is there nothing happens.
  clock_.BlockUntilTimers(1);
  clock_.Advance(5s);
  clock_.BlockUntilTimers(1);
  EXPECT_TRUE(log.Has("DEBUG pidWatchdog(100)"));
  EXPECT_FALSE(log.Has("disappeared"));

  // Removing the pid's directory makes it vanish at the watchdog's next look.
  tree_.Remove("100");
  clock_.Advance(5s);
  clock_.BlockUntilTimers(1);  // the 10-second grace
  EXPECT_TRUE(log.Has("WARN PID 100 disappeared, exiting in 10 seconds"));
  // Nine seconds into the 10-second grace nothing has fired; the last second fires exit with
  // status 0.
  clock_.Advance(9s);
  EXPECT_FALSE(exited_->Closed());
  clock_.Advance(1s);
  ASSERT_TRUE(exited_->WaitFor(10s));
  EXPECT_EQ(exitStatus_.load(), 0);
}

// Destroying the NetNamespaces cancels the watchdog's pending timer. No timer is left and exit is
// never called.
TEST_F(NetnsJoin, WatchdogStopsWithItsOwner) {
  Container(100, kHostname, {9200}).WriteTo(tree_);
  LinkToOwnNameSpace(100);
  {
    NetNamespaces ns(Options());
    ns.EnableNamespaces();
    ASSERT_TRUE(ns.SetupNetNamespace(Parse("HN=4f1c2a3b5d6e@(172.17.0.2:9200)")));
    clock_.BlockUntilTimers(1);
  }
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_FALSE(exited_->Closed());
}

TEST_F(NetnsJoin, JoiningASecondNameSpaceIsFatal) {
  // The threadsafe style re-runs the test binary for the child, which suits a process where the
  // watchdog starts its own thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Container(100, kHostname, {9200}).WriteTo(tree_);
  Container(101, "aaaaaaaaaaaa", {9200}).WriteTo(tree_);
  LinkToOwnNameSpace(100);
  LinkToOwnNameSpace(101);
  // Exit codes 3 and 4 mark the wrong outcomes: the first join failing, or the process surviving
  // the second. Only code 1 with the message passes.
  EXPECT_EXIT(
      {
        NetNamespaces ns(Options());
        ns.EnableNamespaces();
        if (!ns.SetupNetNamespace(Parse("HN=4f1c2a3b5d6e@(172.17.0.2:9200)"))) std::_Exit(3);
        ns.SetupNetNamespace(Parse("HN=aaaaaaaaaaaa@(172.17.0.2:9200)"));
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1), "setupNetNamespace: tried to join a 2nd namespace");
}

}  // namespace
}  // namespace qv::tcp
