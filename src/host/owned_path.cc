/*
 * Decides whether a folder or a file meets the ownership rules before it is used. OpenOwnedFile
 * checks the folder first, then opens without following a final link, then examines what the
 * descriptor points at; every refusal is wrapped around ErrUntrustedPath.
 */
#include "host/owned_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"

namespace qv::host {

namespace {

// Wrapping keeps ErrUntrustedPath as the cause, so err.Is(ErrUntrustedPath()) holds for each
// refusal built here.
Error untrusted(const std::string& what) { return Error::Wrap(ErrUntrustedPath(), what); }

Error systemError(const std::string& op, const std::string& path, int err) {
  return Error::New(op + " " + path + ": " + std::strerror(err));
}

Error checkFolderStat(const std::string& dir, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return untrusted(Sprintf("folder %s: not a folder", dir));
  const uid_t self = ::geteuid();
  // Root may own the folder but not the file opened below.
  if (st.st_uid != self && st.st_uid != 0) {
    return untrusted(
        Sprintf("folder %s: owned by uid %d, not by this process's uid %d or root; chown it to uid %d", dir,
                st.st_uid, self, self));
  }
  // Only the write bits count: a 0755 folder passes, while a 0775 one is refused and reported as
  // mode 0775.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return untrusted(Sprintf("folder %s: writable by group or others (mode %04o); chmod go-w it", dir,
                             st.st_mode & 07777));
  }
  return {};
}

}  // namespace

const Error& ErrUntrustedPath() {
  static const Error err = Error::New("untrusted path");
  return err;
}

Error CheckPrivateFolder(const std::string& dir) {
  struct stat st {};
  // lstat reports a link in the last component instead of following it.
  if (::lstat(dir.c_str(), &st) != 0) return systemError("stat", dir, errno);
  if (S_ISLNK(st.st_mode))
    return untrusted(Sprintf("folder %s: a symbolic link; make it a real folder", dir));
  return checkFolderStat(dir, st);
}

Result<int> OpenOwnedFile(const std::string& path, int flags, unsigned mode) {
  const std::filesystem::path p(path);
  // A bare name such as "agent.pid" has no parent path, so its folder is the current directory.
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  if (Error err = CheckPrivateFolder(dir)) return {-1, err};
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    const int err = errno;
    // With O_NOFOLLOW, a final symbolic link makes open fail with ELOOP, which is reported as a
    // refusal.
    if (err == ELOOP) return {-1, untrusted(Sprintf("file %s: a symbolic link; remove it", path))};
    return {-1, systemError("open", path, err)};
  }
  struct stat st {};
  Error err;
  // fstat examines the file the descriptor already refers to, so the name is not resolved a second
  // time.
  if (::fstat(fd, &st) != 0) {
    err = systemError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = untrusted(Sprintf("file %s: not a regular file; remove it", path));
  } else if (st.st_uid != ::geteuid()) {
    err = untrusted(Sprintf("file %s: owned by uid %d, not by this process's uid %d; remove it", path,
                            st.st_uid, ::geteuid()));
  }
  // The descriptor is closed on each refusal, so only a successful result hands one out.
  if (err) {
    ::close(fd);
    return {-1, err};
  }
  return {fd, {}};
}

}  // namespace qv::host
