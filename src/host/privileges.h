#pragma once
// Whether this process holds the privileges it needs, and the kernel release.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace qv::host {

// The privilege asked for.
enum class Privilege : std::uint8_t {
  kNone = 0,
  kSuperUser = 1,
  kPacketCapture = 2,  // the raw-packet capability (CAP_NET_RAW)
};

// kNone: always. Otherwise effective user id 0 has everything; kSuperUser needs it; kPacketCapture is
// read from the "CapEff:" line of /proc/<pid>/status. False when that file cannot be read.
bool CurrentProcessHasPrivileges(Privilege privilege);

// The same decision for a given effective user id and status file.
bool HasPrivileges(Privilege privilege, uid_t euid, const std::string& status_path);

// The kernel release ("6.1.0-13-amd64"): the content of /proc/sys/kernel/osrelease, or of `path`, up to
// its first line feed. A read error is returned with an empty text.
Result<std::string> GetOsRelease(const std::string& path = "/proc/sys/kernel/osrelease");

}  // namespace qv::host
