#pragma once
// The check applied to the capture companion's file before the agent ever starts it: the companion holds
// capture privileges, so nobody but root or the agent's own user may be able to change or replace it.

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace qv::tcp {

// What a strict check accepts: read and execute for the owner only.
inline constexpr const char* kStrictExePermissions = "r-x------";
// The most a non-strict check accepts: the owner may also write, the group read and execute, others read.
inline constexpr const char* kLooseExePermissions = "rwxr-xr--";

// Checks the companion file at `path`, walking it with lstat (nothing is followed), in this order:
// - the path is absolute: "the path <path> is not absolute ...";
// - every folder above the file is a real folder (no symbolic link), owned by root and writable by
//   nobody else: "<folder> is a symbolic link ...", "folder <folder> is owned by uid N with permissions
//   <text>: ...";
// - the file itself is a regular file, not a link: "<path> is a symbolic link ...", "<path> is not a
//   regular file";
// - its nine permission bits, in their text form ("rwxr-x---"): strict: "File permissions for <path> are
//   <text> and expected "r-x------"" unless the text is exactly that; not strict: "File permissions for
//   <path> are <text> and that's more permissive than "rwxr-xr--"" when any permission is granted where
//   "rwxr-xr--" has "-";
// - no set-user-ID or set-group-ID bit: "<path> is set-user-ID or set-group-ID ...";
// - its owner is root or `user` (the agent's effective user when not given): "<path> is owned by uid N
//   ...".
// A component that cannot be read gives "Could not stat() file <component>: <reason>". Paths and texts
// appear quoted.
Error CheckExePermissions(const std::string& path, bool strict);
Error CheckExePermissions(const std::string& path, bool strict, uid_t user);

// The text form of the nine permission bits of `mode`.
std::string PermissionText(unsigned mode);

}  // namespace qv::tcp
