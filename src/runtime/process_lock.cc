#include "runtime/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "log/log.h"

namespace qv::runtime {

namespace {

Error errnoError(const std::string& op, const std::string& path, int err) {
  return Error::New(op + " " + path + ": " + std::strerror(err));
}

// mkdir -p with mode 0755 (less the umask) for every directory it creates.
Error makeDirs(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : errnoError("mkdir", dir.string(), ENOTDIR);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (Error err = makeDirs(dir.parent_path())) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errnoError("mkdir", dir.string(), errno);
  return {};
}

}  // namespace

Error LockProcess(const std::string& dir, const std::string& name) {
  if (Error err = makeDirs(std::filesystem::path(dir).lexically_normal())) {
    log::Fatalf("error creating locking directory (%s): %s", dir, err);
  }
  const std::string path = (std::filesystem::path(dir) / name).string();
  // Kept open on purpose for the life of the process: closing it would end the lock.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return errnoError("open", path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return errnoError("flock", path, err);
  }
  return {};
}

}  // namespace qv::runtime
