#include "runtime/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host/owned_path.h"
#include "log/log.h"

namespace qv::runtime {

namespace {

Error errnoError(const std::string& op, const std::string& path, int err) {
  return Error::New(op + " " + path + ": " + std::strerror(err));
}

// mkdir -p with mode 0755 for every directory it creates.
Error makeDirs(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : errnoError("mkdir", dir.string(), ENOTDIR);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (Error err = makeDirs(dir.parent_path())) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    return errno == EEXIST ? Error() : errnoError("mkdir", dir.string(), errno);
  }
  // Exactly 0755 whatever the umask: a group-writable lock folder would be refused.
  if (::chmod(dir.c_str(), 0755) != 0) return errnoError("chmod", dir.string(), errno);
  return {};
}

}  // namespace

Error LockProcess(const std::string& dir, const std::string& name) {
  if (Error err = makeDirs(std::filesystem::path(dir).lexically_normal())) {
    log::Fatalf("error creating locking directory (%s): %s", dir, err);
  }
  const std::string path = (std::filesystem::path(dir) / name).string();
  // Kept open on purpose for the life of the process: closing it would end the lock.
  Result<int> opened = host::OpenOwnedFile(path, O_RDONLY | O_CREAT, 0400);
  if (!opened.ok()) return opened.err;
  const int fd = opened.value;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return errnoError("flock", path, err);
  }
  return {};
}

}  // namespace qv::runtime
