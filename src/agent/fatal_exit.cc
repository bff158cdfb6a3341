#include "agent/fatal_exit.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "log/log.h"

namespace qv::agent {

void FatalExitln(int status, std::string_view text) {
  // A plain thread, not a task: nothing may hold up this exit, not even task bookkeeping.
  std::thread([status] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::_Exit(status);
  }).detach();
  if (log::Enabled(log::LogLevel::kFatal)) {
    log::WriteFatalBody(qv::Sprintf("[%s] pid[%d] %s", log::LevelName(log::LogLevel::kFatal), ::getpid(), text));
  }
  log::ExitProcess(status);
}

}  // namespace qv::agent
