/*
 * Starts a companion program with posix_spawn, giving it a fixed environment, fresh standard
 * streams and default signal state, and tracks it as a CompanionProcess. Wait first waits for the
 * exit without reaping, then reaps under the mutex and sets reaped_. Kill signals only under that
 * same mutex and only while reaped_ is unset. ExitText turns the wait status into the error text.
 */
#include "tcp/companion_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace qv::tcp {

namespace {

// Closes the spawn's resources on every way out.
struct SpawnSetup {
  // Both objects are initialized before use and destroyed on every return, including a failed
  // spawn.
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

std::string ExitText(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    const int code = WEXITSTATUS(waitStatus);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(waitStatus)) {
    const int sig = WTERMSIG(waitStatus);
    // sigdescr_np gives the signal's description, for example "Terminated", and its first letter
    // is then lowered to make "signal: terminated". An unknown signal falls back to its number.
    const char* description = sigdescr_np(sig);
    std::string name = description != nullptr ? description : "signal " + std::to_string(sig);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name + (WCOREDUMP(waitStatus) ? " (core dumped)" : "");
  }
  // Any other status, such as a stopped child, is reported as the raw number.
  return "wait status " + std::to_string(waitStatus);
}

Result<std::shared_ptr<CompanionProcess>> CompanionProcess::Start(const std::string& path,
                                                                  const std::vector<std::string>& args,
                                                                  int stdoutFd, int stderrFd) {
  SpawnSetup s;
  // The agent blocks its termination signals in every thread; the companion must not inherit that.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, stdoutFd, 1);
  posix_spawn_file_actions_adddup2(&s.actions, stderrFd, 2);
  // A privileged program gets none of the agent's files or sockets, close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  std::vector<char*> argv;
  // Room for the program path as argv[0], the arguments and the terminating null.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  for (const char* e : kCompanionEnvironment) envp.push_back(const_cast<char*>(e));
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (const int rc = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
      rc != 0) {
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
    return {nullptr, Error::New(std::strerror(rc))};
  }
  return {std::make_shared<CompanionProcess>(pid), {}};
}

Error CompanionProcess::Wait() {
  // Wait for the end without reaping, so that Kill never races with the id being given to another process.
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its id stays taken. The loop retries only on
  // interruption.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  pid_t got;
  {
    // Reaping and setting reaped_ under mu_ means Kill sees either a child whose id is still held
    // or the flag, never a reused id.
    std::lock_guard lock(mu_);
    while ((got = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  // waitpid failed for a reason other than interruption, and errno still holds that reason.
  if (got != pid_) return Error::New(std::string("wait: ") + std::strerror(errno));
  const std::string text = ExitText(status);
  return text.empty() ? Error() : Error::New(text);
}

bool CompanionProcess::Kill(int sig) {
  std::lock_guard lock(mu_);
  return !reaped_ && ::kill(pid_, sig) == 0;
}

}  // namespace qv::tcp
