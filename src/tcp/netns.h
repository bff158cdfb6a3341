#pragma once
// Network name spaces of containers: deciding whether they are supported, finding the one container
// process whose listening sockets and name match the `binding` option, joining its network name space
// and entering it again on every thread that lists interfaces or opens capture handles; and the
// process watchdog that ends the agent once that process is gone (the supervisor then restarts it,
// and the new agent looks for the container again).
//
// The state is process-wide in the agent (NetNamespaces::Process() and the free functions at the end);
// tests make their own instances over a /proc tree of their own, with a fake clock and exit.
//
// Threads: EnableNamespaces and SetupNetNamespace run once during start-up, before other tasks read
// the state; the joined process id and descriptor are written once and never change afterwards, so
// SetDefaultNetNamespace may be called from any thread. The switch (setns) applies to the calling
// thread only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"
#include "tcp/bindings.h"

namespace qv::tcp {

class NetNamespaces {
 public:
  struct Options {
    std::string procRoot = "/proc";
    Clock* clock = nullptr;  // the process watchdog's time; nullptr: Clock::Real()
    // Ends the process (the watchdog's way out); the default flushes output and exits at once.
    std::function<void(int status)> exit;
    // The kernel release; the default reads /proc/sys/kernel/osrelease.
    std::function<Result<std::string>()> osRelease;
  };

  NetNamespaces();
  explicit NetNamespaces(Options options);
  // Stops the process watchdog and closes the joined name space's descriptor.
  ~NetNamespaces();
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  // The instance of the agent (over /proc, the real clock, the real exit).
  static NetNamespaces& Process();

  // At program start: with a kernel release of 3.0.0 or newer, the default name-space inode becomes
  // that of process 1 (or, when process 1 cannot be looked at, the agent's own, which at start-up is
  // the same name space); otherwise it stays 0 and name spaces are not supported.
  void EnableNamespaces();

  std::uint64_t DefaultInode() const { return defaultInode_; }
  // 0 until a container's name space has been joined.
  int JoinedPid() const { return joinedPid_.load(std::memory_order_acquire); }

  // The bindings of a process that lives in another network name space than the default one: its
  // listening sockets as bind strings, with its container name as the name space. Nothing for a
  // process of the host's name space, without a container name or without listening sockets.
  std::optional<Bindings> ProcessBindings(int pid, bool quiet) const;

  // The container name of a process; "no NS support" when name spaces are not supported.
  Result<std::string> ContainerName(int pid) const;

  // The processes (id above 1) whose bindings have the wanted name space and include every wanted
  // bind string.
  std::vector<int> Candidates(const Bindings& wanted) const;

  // Without a name space: true when none has been joined. With one: joins the name space of the one
  // matching process (on the calling thread) and starts the process watchdog; false, with a WARN line,
  // when none or several match or the join fails.
  bool SetupNetNamespace(const Bindings& bindings);

  // Puts the calling thread into the joined name space; the returned action puts it back where it
  // was. With no joined name space the action does nothing.
  std::function<void()> SetDefaultNetNamespace();

 private:
  bool join(int pid, bool logLine);
  void pidWatchdog(int pid);

  const Options options_;
  Clock& clock_;
  std::uint64_t defaultInode_ = 0;  // written by EnableNamespaces at start-up
  std::atomic<int> joinedPid_{0};   // written once, by the first successful join
  int joinedFd_ = -1;               // the joined name space; written before joinedPid_, then fixed
  std::shared_ptr<Signal> stop_ = MakeSignal();  // closed by the destructor: ends the watchdog
  std::shared_ptr<Signal> watchdogDone_;         // set by the first successful join
};

// The operations on the agent's instance.
void EnableNamespaces();
bool SetupNetNamespace(const Bindings& bindings);
std::function<void()> SetDefaultNetNamespace();

}  // namespace qv::tcp
