/*
 * Vets the capture companion's file before it is started. It walks the absolute path from the root
 * down with lstat, rejecting links and any folder that someone other than root may change. It then
 * checks the file's type, its nine permission bits as text against the strict or loose pattern,
 * its set-ID bits and its owner. The first failed check ends the walk with its error.
 */
#include "tcp/exe_permissions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/format.h"

namespace qv::tcp {

namespace {

constexpr std::size_t kPermissionChars = 9;

// Reads errno, so it must be called right after the failing lstat, before any other call can
// overwrite errno.
Error statError(const std::string& path) {
  return Errorf("Could not stat() file %q: %s", path, std::strerror(errno));
}

// A folder on the way to the companion: whoever can change it can put another file in the companion's
// place between the check and the start.
Error checkFolder(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return statError(folder);
  if (S_ISLNK(st.st_mode)) {
    return Errorf("%q is a symbolic link (give the companion's real path)", folder);
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("%q is not a folder", folder);
  // A folder is rejected when it is owned by anyone but root, or when its group or others may
  // write to it; the owner's write bit is allowed.
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Errorf(
        "folder %q is owned by uid %d with permissions %q: every folder above the companion must be "
        "root's and writable by nobody else",
        folder, static_cast<long>(st.st_uid), PermissionText(st.st_mode));
  }
  return {};
}

Error checkModeBits(const std::string& path, unsigned mode, bool strict) {
  // Always nine characters: the text is made from the mode bits, not parsed from a listing.
  const std::string text = PermissionText(mode);
  if (strict) {
    if (text != kStrictExePermissions) {
      return Errorf("File permissions for %q are %q and expected %q", path, text, kStrictExePermissions);
    }
    return {};
  }
  const std::string_view loose = kLooseExePermissions;
  for (std::size_t i = 0; i < kPermissionChars; ++i) {
    // Only positions the loose pattern leaves as "-" are tested: "rwxrwxr--" fails at the group
    // write bit, while "r-x------" passes because it grants a subset.
    if (text[i] != '-' && loose[i] == '-') {
      return Errorf("File permissions for %q are %q and that's more permissive than %q", path, text, loose);
    }
  }
  return {};
}

}  // namespace

std::string PermissionText(unsigned mode) {
  static constexpr std::string_view kLetters = "rwxrwxrwx";
  std::string text(kPermissionChars, '-');
  for (std::size_t i = 0; i < kPermissionChars; ++i) {
    // Bit 8 - i maps to letter i, so mode 0750 gives "rwxr-x---"; type bits and set-ID bits above
    // the low nine are ignored.
    if ((mode & (1u << (kPermissionChars - 1 - i))) != 0) text[i] = kLetters[i];
  }
  return text;
}

Error CheckExePermissions(const std::string& path, bool strict) {
  return CheckExePermissions(path, strict, ::geteuid());
}

Error CheckExePermissions(const std::string& path, bool strict, uid_t user) {
  if (path.empty() || path.front() != '/') {
    return Errorf("the path %q is not absolute (give the companion's full path)", path);
  }
  // Every folder from the root down, each as the kernel will meet it when the companion is started.
  if (Error err = checkFolder("/")) return err;
  // Each slash after the first ends a prefix that is checked: "/opt/qv/qv-dump" checks "/opt" and
  // then "/opt/qv". A prefix ending in a slash repeats the folder already checked.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (path[slash - 1] == '/') continue;  // "a//b"
    if (Error err = checkFolder(path.substr(0, slash))) return err;
  }

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return statError(path);
  if (S_ISLNK(st.st_mode)) return Errorf("%q is a symbolic link (give the companion's real path)", path);
  if (!S_ISREG(st.st_mode)) return Errorf("%q is not a regular file", path);
  if (Error err = checkModeBits(path, st.st_mode, strict)) return err;
  if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) {
    return Errorf(
        "%q is set-user-ID or set-group-ID: the companion gets its privilege from its file "
        "capability alone",
        path);
  }
  // An owner other than root must be the given user; nobody else is accepted.
  if (st.st_uid != 0 && st.st_uid != user) {
    return Errorf("%q is owned by uid %d: the companion must belong to root or to the agent's user (uid %d)",
                  path, static_cast<long>(st.st_uid), static_cast<long>(user));
  }
  return {};
}

}  // namespace qv::tcp
