#pragma once
// Expanding the `binding-add-interfaces` option: "eth.*:9200,bond0:9300" becomes the bind strings of
// the global unicast addresses of the matching interfaces with those ports. Any thread.

#include <string>
#include <string_view>
#include <vector>

#include "tcp/capture_devices.h"

namespace qv::tcp {

// Each comma-separated item is "<interface name pattern>:<port>", split at its last ":" (neither the
// first nor the last character), both parts trimmed and non-empty, the port decimal from 1 to 65534.
// Valid items give "address:port" ("[address]:port" for IPv6) for every address SniffableDeviceIPs
// reports, without repeats, in order of production; invalid items are skipped. Logs WARN when an item
// was invalid, else INFO, with the result.
std::vector<std::string> parseIfaceBinding(std::string_view text, bool includeIPv6,
                                           DeviceDiscovery& devices = DeviceDiscovery::Process());

}  // namespace qv::tcp
