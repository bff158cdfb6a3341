#pragma once
// Small socket helpers shared by the dialers: waiting with a deadline and the texts of errors.

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"

namespace qv::api {

// Waits until `fd` is ready for `events` (poll flags). Errors: "i/o timeout" at the deadline.
Error WaitFd(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline);

// strerror's text starting in lower case ("connection refused").
std::string ErrnoText(int err);

// "ip:port" of the socket's own and peer address ("[v6]:port"); "?" when unknown.
std::string LocalAddrText(int fd);
std::string PeerAddrText(int fd);

}  // namespace qv::api
