/*
 * Lists this process's threads from /proc/self/task and reads a thread's name from its comm file;
 * an unreadable directory gives an empty list.
 */
#include "runtime/proc_threads.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>

namespace qv::runtime::prof {

std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      // Skips the "." and ".." entries.
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
        tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    closedir(d);
  }
  return tids;
}

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace qv::runtime::prof
