#pragma once
// A started companion program: its exit can be waited for once, and it can be signalled until it has
// been reaped, without ever signalling a process that reused its id.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::tcp {

// The whole environment of a companion: the agent's own (service tokens, proxies, library and locale
// settings) is none of a privileged program's business.
inline constexpr const char* kCompanionEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};

class CompanionProcess {
 public:
  // Starts the program `path` (no search in PATH) with `args` after its name, standard input from
  // /dev/null, standard output on `stdoutFd`, standard error on `stderrFd`, no other descriptor of
  // this process, default signal handling with nothing blocked, and kCompanionEnvironment alone.
  // Failure to start (the program missing or not executable included) is the error, as the reason.
  //
  // The child belongs to the calling thread: a companion that ends itself when its parent ends (see
  // PR_SET_PDEATHSIG) ends with the calling thread, so start it from a thread that outlives it.
  static Result<std::shared_ptr<CompanionProcess>> Start(const std::string& path,
                                                         const std::vector<std::string>& args, int stdoutFd,
                                                         int stderrFd);

  // Blocks until the program has ended and reaps it. No error for exit status 0; otherwise "exit status
  // N", or "signal: NAME" ("signal: terminated") when a signal ended it. Call once, from any thread.
  Error Wait();

  // Sends `sig` unless the program has been reaped; whether it was sent. Any thread.
  bool Kill(int sig);

  pid_t Pid() const { return pid_; }

  explicit CompanionProcess(pid_t pid) : pid_(pid) {}
  CompanionProcess(const CompanionProcess&) = delete;
  CompanionProcess& operator=(const CompanionProcess&) = delete;

 private:
  const pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_; until set, the id cannot be reused (the child is at most a zombie)
};

// The text of a wait status as Wait gives it: empty for a normal exit with status 0.
std::string ExitText(int waitStatus);

}  // namespace qv::tcp
