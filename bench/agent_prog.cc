// Times another program as a process: wall time, and the child's CPU time and peak RSS (wait4's rusage).
//
//   agent_prog [--pause SECONDS] [--out FILE] NAME FRAMES -- COMMAND [ARGS...]
//
// --pause names a fixed wait of the child that is no work of its own (the agent sleeps one second after
// a dump file ends so that the last events reach their queues): the wall time printed leaves it out
// and the line carries pause=SECONDS. The child's output goes to FILE with --out, else to /dev/null
// unless QV_BENCH_VERBOSE is set. Prints one RESULT line (bench_result.h, FRAMES as given) when the
// child exits with status 0; otherwise its status, and exits 1.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_result.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: agent_prog [--pause SECONDS] [--out FILE] NAME FRAMES -- COMMAND [ARGS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double pause = 0;
  const char* out = nullptr;
  int at = 1;
  for (; at + 1 < argc; at += 2) {
    const std::string option = argv[at];
    if (option == "--pause") {
      char* end = nullptr;
      pause = std::strtod(argv[at + 1], &end);
      if (*end != '\0' || pause < 0) return usage();
    } else if (option == "--out") {
      out = argv[at + 1];
    } else {
      break;
    }
  }
  if (argc - at < 4 || std::string(argv[at + 2]) != "--") return usage();
  const std::string name = argv[at];
  const unsigned long long frames = std::strtoull(argv[at + 1], nullptr, 10);
  char** command = argv + at + 3;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    if (out != nullptr || std::getenv("QV_BENCH_VERBOSE") == nullptr) {
      const int fd =
          out != nullptr ? open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644) : open("/dev/null", O_WRONLY);
      if (fd < 0) {
        std::perror(out != nullptr ? out : "/dev/null");
        _exit(126);
      }
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execvp(command[0], command);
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
    std::fprintf(stderr, "agent_prog: %s: status %d\n", command[0], status);
    return 1;
  }
  char extra[64] = "";
  if (pause > 0) std::snprintf(extra, sizeof extra, "pause=%.3f", pause);
  qv::bench::PrintResult(name, frames, wall - pause, qv::bench::CpuSeconds(ru), ru.ru_maxrss, extra);
  return 0;
}
