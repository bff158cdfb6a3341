#pragma once
// The reference gob peer (Go's own encoding/gob) for the link's tests: found beside the project,
// built once per test process with the Go toolchain (no network, caches in a temporary directory),
// and run as a child process.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qv::link::testing {

using qv::testing::ReadFile;
using qv::testing::TempDir;

// A child process with standard output and error in files.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
          const std::vector<std::string>& env = {}, const std::string& cwd = {}) {
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (std::string& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envText = env;
    envText.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    std::vector<char*> cenv;
    for (std::string& e : envText) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit status once the process has ended within `timeout` (killed: 128 + signal), else nothing.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    if (status_ || pid_ <= 0) return status_;
    pollfd p{pidfd_, POLLIN, 0};
    if (pidfd_ < 0 || ::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return std::nullopt;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

// The folder of the peer's sources: $QV_PEERS_DIR/gobpeer, or tests/peers/gobpeer of the source tree.
inline std::string GobpeerSourceDir() {
  if (const char* dir = std::getenv("QV_PEERS_DIR")) return std::string(dir) + "/gobpeer";
  const char* src = std::getenv("QV_SOURCE_DIR");
  const std::filesystem::path at = std::filesystem::path(src != nullptr ? src : ".") / "tests/peers/gobpeer";
  return std::filesystem::exists(at / "main.go") ? at.string() : std::string();
}

// The built peer, or an empty path with the reason in `why`.
inline const std::string& Gobpeer(std::string* why = nullptr) {
  static TempDir dir;
  static std::string reason;
  static const std::string binary = [] {
    const std::string source = GobpeerSourceDir();
    if (source.empty()) {
      reason = "the gob peer's sources were not found (set QV_PEERS_DIR)";
      return std::string();
    }
    const std::string out = dir.path() + "/gobpeer";
    const std::string d = dir.path();
    Process build(
        {"/usr/bin/go", "build", "-o", out, "."}, d + "/build.out", d + "/build.err",
        {"GOPATH=" + d + "/gopath", "GOCACHE=" + d + "/gocache", "HOME=" + d, "GOFLAGS=", "GOPROXY=off"},
        source);
    const std::optional<int> status = build.Wait(std::chrono::minutes(2));
    if (status != 0) {
      reason = "building the gob peer failed: " + ReadFile(d + "/build.err");
      return std::string();
    }
    return out;
  }();
  if (why != nullptr) *why = reason;
  return binary;
}

}  // namespace qv::link::testing
