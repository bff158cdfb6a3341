/*
 * Lists the host's interfaces from getifaddrs, merging every entry of a name into one record with
 * its index, flags and addresses written as "address/prefix". It also renders interface flags and
 * capture-interface addresses as log text. The list is freed on every return by the owning
 * pointer.
 */
#include "tcp/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "tcp/ip_addr.h"

namespace qv::tcp {

namespace {

int prefixLength(const std::uint8_t* mask, std::size_t n) {
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += std::popcount(mask[i]);
  return bits;
}

std::uint32_t flagsOf(unsigned int f) {
  std::uint32_t out = 0;
  if (f & IFF_UP) out |= kFlagUp;
  if (f & IFF_BROADCAST) out |= kFlagBroadcast;
  if (f & IFF_LOOPBACK) out |= kFlagLoopback;
  if (f & IFF_POINTOPOINT) out |= kFlagPointToPoint;
  if (f & IFF_MULTICAST) out |= kFlagMulticast;
  if (f & IFF_RUNNING) out |= kFlagRunning;
  return out;
}

}  // namespace

Result<std::vector<OsInterface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {{}, Error::New(std::string("getifaddrs: ") + std::strerror(errno))};
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, freeifaddrs);
  std::vector<OsInterface> out;
  auto entry = [&out](const char* name, unsigned int flags) -> OsInterface& {
    for (OsInterface& i : out) {
      if (i.Name == name) return i;
    }
    // A new record takes its flags from the first entry seen for that name; if_nametoindex returns
    // 0 when the name is not known.
    out.push_back(OsInterface{name, static_cast<int>(if_nametoindex(name)), flagsOf(flags), {}});
    return out.back();
  };
  // IPv4 addresses first, then IPv6, as the kernel lists them per family.
  for (int family : {AF_PACKET, AF_INET, AF_INET6}) {
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr) continue;
      // An entry with no address counts as AF_PACKET, so the first pass creates a record for every
      // interface, including ones without IP addresses.
      const int f = a->ifa_addr ? a->ifa_addr->sa_family : AF_PACKET;
      if (f != family) continue;
      OsInterface& itf = entry(a->ifa_name, a->ifa_flags);
      std::optional<IP> ip;
      int prefix = 0;
      if (f == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        ip = IP::FromBytes(reinterpret_cast<const std::uint8_t*>(&sa->sin_addr), 4);
        if (a->ifa_netmask) {
          prefix = prefixLength(reinterpret_cast<const std::uint8_t*>(
                                    &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr),
                                4);
        }
      } else if (f == AF_INET6) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        ip = IP::FromBytes(reinterpret_cast<const std::uint8_t*>(&sa->sin6_addr), 16);
        if (a->ifa_netmask) {
          prefix = prefixLength(reinterpret_cast<const std::uint8_t*>(
                                    &reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr),
                                16);
        }
      }
      // Link-layer entries leave ip empty and add no address, only the record.
      if (ip) itf.Addrs.push_back(ip->String() + "/" + std::to_string(prefix));
    }
  }
  // Records are ordered by index; the stable sort keeps discovery order among equal indexes, such
  // as several with 0.
  std::stable_sort(out.begin(), out.end(),
                   [](const OsInterface& a, const OsInterface& b) { return a.Index < b.Index; });
  return {std::move(out), {}};
}

std::string FlagsText(std::uint32_t flags) {
  static constexpr const char* kNames[] = {"up",           "broadcast", "loopback",
                                           "pointtopoint", "multicast", "running"};
  std::string out;
  // Bit i names kNames[i]; for example, bits 0 and 2 give "up|loopback", and no bits give "0".
  for (int i = 0; i < 6; ++i) {
    if ((flags & (1u << i)) == 0) continue;
    if (!out.empty()) out += "|";
    out += kNames[i];
  }
  return out.empty() ? "0" : out;
}

std::string AddrsText(const capture::Interface& itf) {
  std::vector<std::string> texts;
  for (const auto& a : itf.Addresses) {
    // Addresses that IP::FromBytes does not accept are left out of the text.
    if (auto ip = IP::FromBytes(a.data(), a.size())) texts.push_back(ip->String());
  }
  return Sprintf("%v", texts);
}

}  // namespace qv::tcp
