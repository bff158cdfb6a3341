#pragma once
// Files and folders the agent may trust: a folder only the agent's user (or root) can change, and a
// regular file of the agent's user that is not a symbolic link. A root process that follows a link
// planted by a local user in a shared folder would create or write the link's target for that user.

#include <string>

#include "base/error.h"

namespace qv::host {

// The cause of every refusal below, so that callers can tell a refused path from a failed call
// (err.Is(ErrUntrustedPath())).
const Error& ErrUntrustedPath();

// Checks the folder `dir` itself (a link in its last component is refused; links above it are not
// looked at): it must be a folder owned by the effective user or root, and writable by nobody else
// (no group or other write bit). Refusals read "folder DIR: WHY; WHAT TO DO" and Is() ErrUntrustedPath;
// a folder that cannot be examined gives the system error.
Error CheckPrivateFolder(const std::string& dir);

// Opens `path` with `flags` | O_NOFOLLOW | O_CLOEXEC (and `mode` when it creates the file), after
// checking its folder with CheckPrivateFolder, and requires a regular file owned by the effective user.
// Returns the descriptor; refusals Is() ErrUntrustedPath and name the file and the reason.
Result<int> OpenOwnedFile(const std::string& path, int flags, unsigned mode);

}  // namespace qv::host
