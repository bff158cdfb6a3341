#pragma once
// The single-instance lock: an exclusive advisory lock on a file under the lock directory, held for
// the life of the process.

#include <string>

#include "base/error.h"

namespace qv::runtime {

// Creates `dir` (and its parents, mode 0755) if needed, opens dir/name (created with mode 0400) and
// takes an exclusive non-blocking flock on it. A directory that cannot be created is fatal ("error
// creating locking directory (DIR): ERROR", status 1). A folder others may change, or a lock file that
// is a link or not the process user's own, is refused with an error that Is() host::ErrUntrustedPath.
// Any other failure, a lock already held by another process included, is returned. The file stays open, so
// the lock ends with the process. Start-up only.
Error LockProcess(const std::string& dir, const std::string& name);

}  // namespace qv::runtime
