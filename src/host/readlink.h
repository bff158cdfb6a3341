#pragma once
// Reading symbolic links.

#include <string>

#include "base/error.h"

namespace qv::host {

// The target of the link at `path` (relative paths from the current directory), cut at its first zero
// byte if it has one. An error reads "readlink <path>: <reason>".
Result<std::string> Readlink(const std::string& path);

}  // namespace qv::host
