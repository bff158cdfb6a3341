#pragma once
// Runs the built agent (or another program) as a child process with its standard output and error on a
// pipe, and reads that pipe with a bounded wait, so tests wait for what the child says rather than for
// time.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace qv::e2e {

inline std::string AgentBinary() {
  const char* dir = std::getenv("QV_BINARY_DIR");
  return dir == nullptr ? std::string() : std::string(dir) + "/src/agent/qv-es-query";
}

inline std::string SourceDir() {
  const char* dir = std::getenv("QV_SOURCE_DIR");
  return dir == nullptr ? std::string() : std::string(dir);
}

// The service options every test run starts with, unless it gives them itself: a token, no
// configuration fetched, API and aggregator addresses on loopback where nothing listens, and a lock
// directory of its own, so that runs of the same host id in parallel tests do not meet. The agent makes
// that directory itself, so it belongs to the user the agent runs as.
inline std::vector<std::string> ServiceArgs() {
  char tmpl[] = "/tmp/qvlocksXXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir != nullptr) ::chmod(dir, 01777);  // also for runs as another user
  return {"--api-token=e2e-token", "--fetch-config=false", "--api-uri=http://127.0.0.1:9",
          "--aggr-uri=127.0.0.1:9", std::string("--lock-dir=") + (dir != nullptr ? dir : "/tmp") + "/locks"};
}

// A child process ended by SIGKILL if the test has not reaped it.
class ChildProcess {
 public:
  // Starts `argv` (argv[0] a path, or a name looked up on the test's PATH) with the environment `env`
  // (the test's own when absent), standard output and error both on the pipe. With `uid` set the child
  // drops to that user first (the caller must be root).
  explicit ChildProcess(std::vector<std::string> argv,
                        std::optional<std::vector<std::string>> env = std::nullopt,
                        std::optional<uid_t> uid = std::nullopt) {
    int fds[2];
    if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
      for (std::string& e : *env) envp.push_back(e.data());
      envp.push_back(nullptr);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(120);
      ::execvpe(args[0], args.data(), env ? envp.data() : environ);
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0 && fd_ >= 0; }
  pid_t Pid() const { return pid_; }
  // Everything read so far.
  const std::string& Output() const { return out_; }

  // Reads until `text` appears in the output (from `from` on) or `timeout` passes or the pipe ends.
  // Returns the position just after it, or nothing.
  std::optional<std::size_t> WaitFor(const std::string& text, std::chrono::milliseconds timeout,
                                     std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t at = out_.find(text, from);
      if (at != std::string::npos) return at + text.size();
      if (eof_ || !readSome(deadline)) return std::nullopt;
    }
  }

  // Reads to the end of the pipe (bounded by `timeout`), then reaps the child. The raw wait status,
  // or nothing when the pipe did not end in time.
  std::optional<int> Finish(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
      if (!readSome(deadline)) return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    reaped_ = true;
    return status;
  }

 private:
  // One read, waiting at most until `deadline`; false on time-out.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n <= 0) return false;
    char buf[4096];
    const ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got <= 0) {
      eof_ = true;
    } else {
      out_.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool eof_ = false;
  bool reaped_ = false;
  std::string out_;
};

class AgentProcess : public ChildProcess {
 public:
  // Starts the agent with ServiceArgs() and then `args`, an environment of PATH and `env`. With `uid`
  // set the child drops to that user first (the caller must be root).
  explicit AgentProcess(const std::vector<std::string>& args, std::optional<uid_t> uid = std::nullopt,
                        std::vector<std::string> env = {})
      : ChildProcess(argv(args), environment(std::move(env)), uid) {}

 private:
  static std::vector<std::string> argv(const std::vector<std::string>& args) {
    std::vector<std::string> out{AgentBinary()};
    // A test's own option replaces the service default of the same name (list options would add up).
    for (std::string& a : ServiceArgs()) {
      const std::string name = a.substr(0, a.find('=') + 1);
      bool given = false;
      for (const std::string& own : args) given = given || own.rfind(name, 0) == 0;
      if (!given) out.push_back(std::move(a));
    }
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  static std::vector<std::string> environment(std::vector<std::string> env) {
    env.insert(env.begin(), "PATH=/usr/bin:/bin");
    return env;
  }
};

}  // namespace qv::e2e
