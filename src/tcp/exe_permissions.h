#pragma once
// The permission check applied to the capture companion's file before the agent ever starts it: the
// companion holds capture privileges, so whoever may change the file must not be anyone but its owner.

#include <string>

#include "base/error.h"

namespace qv::tcp {

// What a strict check accepts: read and execute for the owner only.
inline constexpr const char* kStrictExePermissions = "r-x------";
// The most a non-strict check accepts: the owner may also write, the group read and execute, others read.
inline constexpr const char* kLooseExePermissions = "rwxr-xr--";

// Checks the nine permission bits of the file at `path` (symbolic links followed), in their text form
// ("rwxr-x---"). Errors: "Could not stat() file <path>: <reason>"; strict: "File permissions for <path>
// are <text> and expected "r-x------"" unless the text is exactly that; not strict: "File permissions
// for <path> are <text> and that's more permissive than "rwxr-xr--"" when any permission is granted
// where "rwxr-xr--" has "-". Paths and texts appear quoted.
Error CheckExePermissions(const std::string& path, bool strict);

// The text form of the nine permission bits of `mode`.
std::string PermissionText(unsigned mode);

}  // namespace qv::tcp
