/*
 * Turns the interface/port option into bind strings. Each item is validated on its own, and each
 * valid item is expanded into the addresses that device discovery reports for its pattern. The log
 * level depends on whether any item was skipped.
 */
#include "tcp/iface_binding.h"

#include <algorithm>

#include "log/log.h"
#include "tcp/bind_string.h"
#include "tcp/text_fields.h"

namespace qv::tcp {

std::vector<std::string> parseIfaceBinding(std::string_view text, bool includeIPv6,
                                           DeviceDiscovery& devices) {
  std::vector<std::string> out;
  bool invalid = false;
  for (std::string_view item : Split(text, ",")) {
    // The split is at the last colon, so in "eth.*:9200" the pattern is "eth.*" and the port is
    // 9200; ":9200" and "eth0:" are invalid.
    const std::size_t colon = item.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon == item.size() - 1) {
      invalid = true;
      continue;
    }
    const std::string_view pattern = TrimSpace(item.substr(0, colon));
    const auto port = ParsePort(TrimSpace(item.substr(colon + 1)));
    if (pattern.empty() || !port || *port == 0 || *port == 65535) {
      invalid = true;
      continue;
    }
    for (const IP& ip : devices.SniffableDeviceIPs(pattern, includeIPv6)) {
      std::string bind = BindStr(ip, *port);
      // The linear search keeps the first occurrence, so the output keeps production order and has
      // no repeats across items.
      if (std::find(out.begin(), out.end(), bind) == out.end()) out.push_back(std::move(bind));
    }
  }
  if (invalid) {
    QV_WARNF("parseIfaceBinding: invalid interface/port in %q; result=%v", text, out);
  } else {
    QV_PRINTF("parseIfaceBinding: %q -> %v", text, out);
  }
  return out;
}

}  // namespace qv::tcp
