#pragma once
// The capture filter of a sniffer: a libpcap filter expression, composed from the server addresses of
// a capture device, that lets through only the TCP segments of those endpoints, optionally only one
// client port in 2^n, optionally inside VLAN tags; and the error kind by which a filter failure on
// bindings with IPv6 addresses is told apart. Pure functions; any thread.

#include <string>

#include "base/error.h"
#include "tcp/netdevice.h"

namespace qv::tcp {

struct BPFFilter {
  std::string text;
  bool hasIPv6 = false;  // a bound address has no 4-byte form
};

// The filter for `device`'s bound addresses:
//   - prefix "ip proto \tcp and (" (the backslash makes libpcap look the protocol up by name), or
//     "tcp and (" when an address is IPv6;
//   - with several addresses sharing one port and no subsampling:
//     "(dst port P and (dst host A or dst host B)) or (src port P and (src host A or src host B))";
//   - otherwise one term per address, joined by " or ": "(dst host A and dst port P) or (src host A
//     and src port P)", with "and tcp[1]&M=0" / "and tcp[3]&M=0" added for IPv4 addresses when
//     subsampling, so that one client port in 2^bits is kept in both directions (bits clamped to
//     0..8; at 8 the whole byte is compared);
//   - with `vlanLevels` above 0 on Ethernet, the filter G = "(F)" is followed by one clause per tag
//     level: " or ((vlan ID) and G)" first when `vlanId` is not 0, else " or (vlan and G)"; libpcap
//     reads each vlan keyword one tag deeper for the rest of the expression. On any other link type
//     (capture::kLinkType*) a line is logged and no clause added.
// Fails with "composeBPF error: <device>" when the device has no address or carries an error.
Result<BPFFilter> composeBPF(int vlanLevels, int vlanId, int subsamplingBits, const Netdevice& device,
                             int linkType);

// The kind of a sniffer construction failure on which the agent retries without IPv6: an error with
// the text of `wrapped` that Is() IPv6issue(). Nil stays nil.
Error ErrorIPv6issue(const Error& wrapped);
// The identity shared by every ErrorIPv6issue; test with err.Is(IPv6issue()).
const Error& IPv6issue();

}  // namespace qv::tcp
