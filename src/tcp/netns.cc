/*
 * Detects name-space support and matches the binding option against the listening sockets and
 * container names found under procRoot. It then joins the one matching process's network name
 * space and keeps a watchdog on that process. EnableNamespaces must run first: until it sets
 * defaultInode_, ContainerName and ProcessBindings find nothing, and so do Candidates and
 * SetupNetNamespace. A successful join stores the descriptor, then the process id, and starts
 * pidWatchdog; after that, SetDefaultNetNamespace lets any thread enter that descriptor and later
 * return.
 */
#include "tcp/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include "base/select.h"
#include "base/task.h"
#include "host/privileges.h"
#include "host/version.h"
#include "log/log.h"
#include "tcp/bind_string.h"
#include "tcp/proc_scan.h"
#include "tcp/text_fields.h"

namespace qv::tcp {

namespace {

using namespace std::chrono_literals;

constexpr auto kWatchdogPeriod = 5s;
constexpr auto kWatchdogGrace = 10s;

// Fills the hooks left empty, so the rest of the class calls exit and osRelease without null
// checks.
NetNamespaces::Options withDefaults(NetNamespaces::Options o) {
  if (!o.exit) o.exit = [](int status) { log::ExitProcess(status); };
  if (!o.osRelease) o.osRelease = [] { return host::GetOsRelease(); };
  return o;
}

}  // namespace

NetNamespaces::NetNamespaces() : NetNamespaces(Options{}) {}

// options_ is declared before clock_, so the Options clock is already in place when clock_ binds
// to it.
NetNamespaces::NetNamespaces(Options options)
    : options_(withDefaults(std::move(options))), clock_(options_.clock ? *options_.clock : Clock::Real()) {}

NetNamespaces::~NetNamespaces() {
  // The watchdog captures this, so the destructor signals it and waits for it to finish before the
  // object goes away; only then is the descriptor closed.
  stop_->CloseOnce();
  if (watchdogDone_) watchdogDone_->Wait();
  if (joinedFd_ >= 0) ::close(joinedFd_);
}

NetNamespaces& NetNamespaces::Process() {
  static NetNamespaces instance;
  return instance;
}

void NetNamespaces::EnableNamespaces() {
  auto release = options_.osRelease();
  auto version = host::Version::NewGeneric(release.value);
  auto minimum = host::Version::New("3.0.0");
  // An unreadable release, an unparsable version or one below 3.0.0 leaves defaultInode_ at 0,
  // which the other methods read as no support.
  if (!release.ok() || !version.ok() || host::Compare(version.value, minimum.value) < 0) return;
  defaultInode_ = NamespaceInode(options_.procRoot, 1);
  // Process 1 may be out of reach (a sandbox's init that cannot be inspected); at start-up the agent
  // has joined nothing, so its own name space is the default one.
  if (defaultInode_ == 0) defaultInode_ = NamespaceInodeAt(options_.procRoot + "/self/ns/net");
}

Result<std::string> NetNamespaces::ContainerName(int pid) const {
  if (defaultInode_ == 0) return {{}, Error::New("no NS support")};
  return tcp::ContainerName(options_.procRoot, pid);
}

std::optional<Bindings> NetNamespaces::ProcessBindings(int pid, bool quiet) const {
  if (defaultInode_ == 0) return std::nullopt;
  const std::uint64_t inode = NamespaceInode(options_.procRoot, pid);
  // A process of the default name space, or one whose inode cannot be read, gives nothing.
  if (inode == 0 || inode == defaultInode_) return std::nullopt;
  auto name = ContainerName(pid);
  if (!name.ok()) {
    if (!quiet) QV_WARNLN("Cannot retrieve container name:", name.err.Message());
    return std::nullopt;
  }
  std::vector<std::string> binds;
  for (const TcpAddr& a : GetListeningSockets(options_.procRoot, pid, quiet)) {
    binds.push_back(BindStr(a));
    if (!quiet) QV_DEBUGF("pid %d inode %d(!=%d) binding %s", pid, inode, defaultInode_, binds.back());
  }
  if (binds.empty()) return std::nullopt;
  // The listening sockets go through the same parser as the binding option, so Candidates can
  // compare bind strings one for one.
  auto parsed = ParseBindings(Join(binds, ","), false);
  if (!parsed) return std::nullopt;
  parsed->ns = name.value;
  return parsed;
}

std::vector<int> NetNamespaces::Candidates(const Bindings& wanted) const {
  std::vector<int> out;
  for (int pid : ProcessIds(options_.procRoot)) {
    // pid 1 and lower are skipped; quiet keeps the scan of every process out of the log.
    if (pid <= 1) continue;
    auto have = ProcessBindings(pid, true);
    if (!have || have->ns != wanted.ns) continue;
    // Each wanted bind string must appear among the process's own, which may include more. An
    // empty wanted list matches every process of that name space.
    const bool all = std::all_of(wanted.bind.begin(), wanted.bind.end(), [&](const std::string& b) {
      return std::find(have->bind.begin(), have->bind.end(), b) != have->bind.end();
    });
    if (all) out.push_back(pid);
  }
  return out;
}

bool NetNamespaces::SetupNetNamespace(const Bindings& bindings) {
  if (bindings.ns.empty()) {
    const int joined = JoinedPid();
    if (joined == 0) return true;
    QV_WARNLN("Cannot change non-default namespace", joined, "to", 0);
    return false;
  }
  std::vector<int> pids = Candidates(bindings);
  // Only a unique match is joined; two processes with the same name and listeners cannot be told
  // apart.
  if (pids.size() == 1) return join(pids.front(), true);
  if (pids.size() > 1) {
    QV_WARNF("Bindings %s match %d>1 PIDs: %v", bindings.String(), pids.size(), pids);
  } else {
    QV_WARNLN("SetupNetNamespace cannot match bindings", bindings.String());
  }
  return false;
}

bool NetNamespaces::join(int pid, bool logLine) {
  const int joined = JoinedPid();
  // A second, different process is fatal, because the joined descriptor and id are written once.
  if (joined != 0 && joined != pid) log::Fatal("setupNetNamespace: tried to join a 2nd namespace");
  const std::string path = options_.procRoot + "/" + std::to_string(pid) + "/ns/net";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    QV_WARNLN("Cannot find net namespace of PID", pid);
    return false;
  }
  if (::setns(fd, CLONE_NEWNET) != 0) {
    ::close(fd);
    QV_WARNLN("Cannot join net namespace of PID", pid);
    return false;
  }
  if (logLine) QV_PRINTLN("Joined net namespace of PID", pid);
  if (joined != 0) {  // the same process again: the first descriptor stays the one threads enter
    ::close(fd);
    return true;
  }
  // The descriptor is stored before the release store of the id, so a thread whose acquire load in
  // JoinedPid sees the id also sees joinedFd_.
  joinedFd_ = fd;
  joinedPid_.store(pid, std::memory_order_release);
  watchdogDone_ = Go("pidWatchdog", [this, pid] { pidWatchdog(pid); });
  return true;
}

std::function<void()> NetNamespaces::SetDefaultNetNamespace() {
  const int pid = JoinedPid();
  if (pid == 0) return [] {};
  // The calling thread's current name space is opened first so the returned action can go back to
  // it; the action owns saved and closes it.
  const int saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (saved < 0) {
    QV_WARNLN("Cannot find net namespace of the calling thread; staying in it");
    return [] {};
  }
  if (::setns(joinedFd_, CLONE_NEWNET) != 0) {
    ::close(saved);
    QV_WARNLN("Cannot join net namespace of PID", pid);
    return [] {};
  }
  return [saved] {
    if (::setns(saved, CLONE_NEWNET) != 0) QV_WARNLN("Cannot leave net namespace of the joined PID");
    ::close(saved);
  };
}

void NetNamespaces::pidWatchdog(int pid) {
  QV_DEBUG("pidWatchdog(", pid, ")");
  // True when the timer fired, false when stop_ was closed first.
  auto waitOrStop = [this](std::chrono::nanoseconds d) {
    auto timer = clock_.NewTimer(d);
    bool stopped = false;
    Select().Recv(timer->C()).OnSignal(*stop_, [&] { stopped = true; }).Run();
    return !stopped;
  };
  while (waitOrStop(kWatchdogPeriod)) {
    // Every 5 seconds the process is checked. Once its ns/net inode reads 0, the watchdog waits 10
    // more seconds and exits with status 0, unless the destructor stops it meanwhile.
    if (NamespaceInode(options_.procRoot, pid) != 0) continue;
    QV_WARNLN("PID", pid, "disappeared, exiting in 10 seconds");
    if (waitOrStop(kWatchdogGrace)) options_.exit(0);
    return;
  }
}

void EnableNamespaces() { NetNamespaces::Process().EnableNamespaces(); }
bool SetupNetNamespace(const Bindings& bindings) {
  return NetNamespaces::Process().SetupNetNamespace(bindings);
}
std::function<void()> SetDefaultNetNamespace() { return NetNamespaces::Process().SetDefaultNetNamespace(); }

}  // namespace qv::tcp
