#pragma once
// The operating system's list of network interfaces with their addresses, and the text forms the
// interface log uses. Any thread; the list is that of the calling thread's network name space.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "capture/pcap.h"

namespace qv::tcp {

// Interface flag bits (the same bits as capture::kInterfaceUp and capture::kInterfaceLoopback).
inline constexpr std::uint32_t kFlagUp = 1;
inline constexpr std::uint32_t kFlagBroadcast = 2;
inline constexpr std::uint32_t kFlagLoopback = 4;
inline constexpr std::uint32_t kFlagPointToPoint = 8;
inline constexpr std::uint32_t kFlagMulticast = 16;
inline constexpr std::uint32_t kFlagRunning = 32;

struct OsInterface {
  std::string Name;
  int Index = 0;
  std::uint32_t Flags = 0;
  std::vector<std::string> Addrs;  // "address/prefix": "10.0.0.5/24", "fe80::1/64"
};

// Every interface (addresses or not), by index, each with its IPv4 then IPv6 addresses.
Result<std::vector<OsInterface>> SystemInterfaces();

// "up|broadcast|loopback|pointtopoint|multicast|running" for the bits that are set; "0" for none.
std::string FlagsText(std::uint32_t flags);

// The addresses of a capture interface as texts: "[127.0.0.1 ::1]".
std::string AddrsText(const capture::Interface& itf);

}  // namespace qv::tcp
