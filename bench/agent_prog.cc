// Times another program as a process: wall time, and the child's CPU time and peak RSS (wait4's rusage).
//
//   agent_prog NAME FRAMES -- COMMAND [ARGS...]
//
// The child's output goes to /dev/null unless QV_BENCH_VERBOSE is set. Prints one RESULT line
// (bench_result.h, FRAMES as given) when the child exits with status 0; otherwise its status, and exits 1.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_result.h"

int main(int argc, char** argv) {
  if (argc < 5 || std::string(argv[3]) != "--") {
    std::fprintf(stderr, "usage: agent_prog NAME FRAMES -- COMMAND [ARGS...]\n");
    return 2;
  }
  const std::string name = argv[1];
  const unsigned long long frames = std::strtoull(argv[2], nullptr, 10);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    if (std::getenv("QV_BENCH_VERBOSE") == nullptr) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(argv[4], argv + 4);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) {
    std::perror("wait4");
    return 1;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "agent_prog: %s: status %d\n", argv[4], status);
    return 1;
  }
  qv::bench::PrintResult(name, frames, wall, qv::bench::CpuSeconds(ru), ru.ru_maxrss);
  return 0;
}
