/*
 * Finds the devices to capture on and the server addresses each must match, by expanding bind
 * strings against the addresses of the device's interfaces. DeviceDiscovery reads interfaces,
 * libpcap devices, name space entry and host resolution through its Sources, so the process-wide
 * instance and test instances run the same code. DenormalizeBindings does the core work: it enters
 * the name space, gets the device's addresses through deviceAddrs, then resolves each binding and
 * keeps, converts or expands it. GetCaptureDevices and computeCurrentBindings call it once per
 * device. The only shared state is the once-only interface log and a once-only note, both set
 * atomically.
 */
#include "tcp/capture_devices.h"

#include <re2/re2.h>

#include <algorithm>

#include "log/log.h"
#include "tcp/bindings.h"
#include "tcp/netns.h"
#include "tcp/text_fields.h"

namespace qv::tcp {

namespace {

// Runs the release action of a name-space switch on every way out of a scope.
class Released {
 public:
  // An empty release makes the destructor do nothing. Copying is deleted so the release runs at
  // most once.
  explicit Released(std::function<void()> release) : release_(std::move(release)) {}
  ~Released() {
    if (release_) release_();
  }
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;

 private:
  std::function<void()> release_;
};

// Only the sources left empty are filled, so a test can replace any subset and keep the system's
// for the rest.
DeviceDiscovery::Sources withDefaults(DeviceDiscovery::Sources s) {
  if (!s.interfaces) s.interfaces = SystemInterfaces;
  if (!s.pcapDevices) s.pcapDevices = capture::Pcap::FindAllDevs;
  if (!s.enterNamespace) s.enterNamespace = [] { return SetDefaultNetNamespace(); };
  if (!s.resolver) s.resolver = SystemResolve;
  return s;
}

const char* family(const IP& ip) { return ip.Is4() ? "(IPv4)" : "(IPv6)"; }

}  // namespace

DeviceDiscovery::DeviceDiscovery() : DeviceDiscovery(Sources{}) {}
DeviceDiscovery::DeviceDiscovery(Sources sources) : src_(withDefaults(std::move(sources))) {}

// Function-local static: built once with the system sources on first use, even when several
// threads make the first call at the same time.
DeviceDiscovery& DeviceDiscovery::Process() {
  static DeviceDiscovery instance;
  return instance;
}

void DeviceDiscovery::LogInterfaces() {
  // call_once lets only the first caller write the log. Concurrent callers wait until it finishes,
  // and later ones skip it.
  std::call_once(interfaceLog_, [this] {
    // The name space stays entered for both listings and is released when the lambda returns.
    Released ns(src_.enterNamespace());
    auto pcap = src_.pcapDevices();
    if (!pcap.ok()) {
      QV_WARNF("IFlist/pcap: cannot list network interfaces: %v", pcap.err);
    } else if (pcap.value.empty()) {
      QV_WARNF("IFlist/pcap: no network interfaces detected");
    } else {
      std::string line = "IFlist/pcap:";
      for (const auto& itf : pcap.value) {
        Appendf(line, " <Iface: %s Flags: %s Addrs: %v>", itf.Name, FlagsText(itf.Flags), AddrsText(itf));
      }
      QV_PRINT(line);
    }
    auto os = src_.interfaces();
    if (!os.ok()) {
      QV_WARNF("IFlist/net: cannot list network interfaces: %v", os.err);
    } else if (os.value.empty()) {
      QV_WARNF("IFlist/net: no network interfaces detected");
    } else {
      std::string line = "IFlist/net:";
      for (const auto& itf : os.value) {
        Appendf(line, " <Iface: %s Flags: %s Addrs: %v>", itf.Name, FlagsText(itf.Flags), itf.Addrs);
      }
      QV_PRINT(line);
    }
  });
}

std::vector<Netdevice> DeviceDiscovery::GetCaptureDevices(std::string_view device, std::string_view bindings,
                                                          bool supportIPv6, bool quiet) {
  if (!quiet) LogInterfaces();
  // A named device is used alone, without checking that it exists. Problems with it show up
  // through DenormalizeBindings.
  std::vector<std::string> names =
      device.empty() ? NetworkDevices() : std::vector<std::string>{std::string(device)};
  std::vector<Netdevice> out;
  for (const std::string& name : names) {
    Netdevice d = DenormalizeBindings(bindings, supportIPv6, quiet, name);
    // Only devices carrying an error are dropped. A device with no addresses stays in, with empty
    // Binds.
    if (d.Err) continue;
    out.push_back(std::move(d));
  }
  return out;
}

DeviceDiscovery::DeviceAddrs DeviceDiscovery::deviceAddrs(std::string_view device, bool quiet) {
  DeviceAddrs out;
  // The test device gets fixed loopback addresses without reading the interface list, and is not
  // flagged loopback.
  if (device == kTestDevice) {
    out.addrs = {"127.0.0.1", "::1"};
    if (!quiet) QV_PRINTF("testing device addr: %v", out.addrs);
    return out;
  }
  auto list = src_.interfaces();
  // For "any" the addresses of every interface are merged, repeats included, and loopback stays
  // false.
  if (device == "any") {
    if (list.ok()) {
      for (const auto& itf : list.value)
        out.addrs.insert(out.addrs.end(), itf.Addrs.begin(), itf.Addrs.end());
    }
    // An empty merged list is an error too; the reason after the colon is then empty, because the
    // listing itself succeeded.
    if (!list.ok() || out.addrs.empty()) {
      out.err =
          Errorf("iface %s error retrieving addresses: %s", device, list.ok() ? "" : list.err.Message());
      if (!quiet) QV_WARNF("%v", out.err);
      return out;
    }
    if (!quiet) QV_PRINTF("iface %s addresses: %v", device, out.addrs);
    return out;
  }
  // exchange returns the previous value, so only the first call on this instance to get here
  // writes the note, whatever quiet is.
  if (!namedNoteWritten_.exchange(true)) {
    QV_PRINTF("iface %s: addresses of named capture devices come from the operating system's interface list",
              device);
  }
  // Unlike "any", a failed listing or an unknown name is no error here. The empty address list
  // makes DenormalizeBindings return no binds and no error.
  if (!list.ok()) {
    if (!quiet) QV_PRINTF("iface %s err: %s", device, list.err.Message());
    return out;
  }
  auto itf = std::find_if(list.value.begin(), list.value.end(),
                          [&](const OsInterface& i) { return i.Name == device; });
  if (itf == list.value.end()) {
    if (!quiet) QV_PRINTF("no iface matches %s", device);
    return out;
  }
  // Loopback comes from the flags of the first interface with exactly this name.
  out.loopback = (itf->Flags & kFlagLoopback) != 0;
  out.addrs = itf->Addrs;
  if (!quiet) {
    if (out.addrs.empty()) {
      QV_PRINTF("iface %s has no addr", device);
    } else {
      QV_PRINTF("iface %s has addr: %v", device, out.addrs);
    }
  }
  return out;
}

Netdevice DeviceDiscovery::DenormalizeBindings(std::string_view bindings, bool supportIPv6, bool quiet,
                                               std::string_view device) {
  Netdevice out;
  out.Name = std::string(device);
  if (!quiet) QV_PRINTF("bindingscsv %s iface %s", bindings, device);
  // Held for the whole call, covering the interface listing in deviceAddrs and every host name
  // resolution.
  Released ns(src_.enterNamespace());

  DeviceAddrs dev = deviceAddrs(device, quiet);
  out.IsLoopback = dev.loopback;
  if (dev.err) {
    out.Err = dev.err;
    return out;
  }
  // A device without addresses is returned with neither error nor binds.
  if (dev.addrs.empty()) return out;

  struct Kept {
    std::string text;  // as the device listed it, "10.0.0.5/24"
    IP ip;
  };
  std::vector<Kept> kept;
  bool ipv4 = false;
  bool ipv6 = false;
  for (const std::string& text : dev.addrs) {
    auto ip = IP::Parse(std::string_view(text).substr(0, text.find('/')));
    if (!ip) {
      if (!quiet) QV_PRINTF("non-IP addr discarded: %v parsed from %s", "<nil>", text);
      continue;
    }
    if (ip->Is4()) {
      ipv4 = true;
    } else {
      ipv6 = true;
      if (ip->IsUnspecified()) ipv4 = true;  // a dual-stack wildcard serves IPv4 too
    }
    kept.push_back({text, *ip});
  }
  // Reached only when no address parsed, since every kept address sets a flag.
  if (!ipv4 && !ipv6) {
    out.Err = Errorf("iface %s does not support IPv4 nor IPv6", device);
    if (!quiet) QV_PRINTF("%v", out.Err);
    return out;
  }

  std::vector<TcpAddr> binds;
  // An item that fails to resolve is skipped with a warning; the other items still count.
  for (std::string_view item : Split(bindings, ",")) {
    auto resolved = ResolveTCPAddr(item, src_.resolver);
    if (!resolved.ok()) {
      if (!quiet) QV_WARNF("Unable to resolve TCP address %s: %s", item, resolved.err.Message());
      continue;
    }
    TcpAddr addr = resolved.value;
    IP ip = IP::Of(addr);
    bool treatedAsIPv4 = false;
    if (ip.Is4()) {
      if (!ipv4) {
        if (!quiet)
          QV_PRINTLN("ResolveTCPAddr", item, "=>", BindStr(addr), "(IPv4) -- skipping (iface !IPv4)");
        continue;
      }
      if (!quiet) QV_PRINTLN("ResolveTCPAddr", item, "=>", BindStr(addr), "(IPv4)");
    } else if (supportIPv6 && ipv6) {
      if (!quiet) QV_PRINTLN("ResolveTCPAddr", item, "=>", BindStr(addr), "(IPv6)");
    } else if (ip.IsUnspecified()) {
      const IP any4 = *IP::Parse("0.0.0.0");
      const TcpAddr as4 = any4.WithPort(addr.port);
      if (!quiet)
        QV_PRINTLN("ResolveTCPAddr", item, "=>", BindStr(addr), "(IPv6) =>", BindStr(as4), "(IPv4)");
      addr = as4;
      ip = any4;
      treatedAsIPv4 = true;
      if (!ipv4) {
        if (!quiet)
          QV_PRINTLN("ResolveTCPAddr", item, "=>", BindStr(addr), "(IPv4) -- skipping (iface !IPv4)");
        continue;
      }
    } else {
      if (!quiet)
        QV_PRINTLN("ResolveTCPAddr", item, "=>", BindStr(addr), "(IPv6) -- skipping (specific IPv6)");
      continue;
    }

    // Specific addresses are kept as resolved, without checking that the device owns them.
    if (!ip.IsUnspecified()) {
      if (!quiet) QV_DEBUGF("ip %s %s", BindStr(addr), family(ip));
      binds.push_back(addr);
      continue;
    }
    if (!quiet) QV_DEBUGF("tcpAddr IP IsUnspecified");
    for (const Kept& k : kept) {
      const TcpAddr expanded = k.ip.WithPort(addr.port);
      if (k.ip.Is4()) {
        if (!quiet) QV_DEBUGLN("if", k.text, "ip", BindStr(expanded), "(IPv4)");
        binds.push_back(expanded);
      } else if (!treatedAsIPv4 && supportIPv6) {
        if (!quiet) QV_DEBUGLN("if", k.text, "ip", BindStr(expanded), "(IPv6)");
        binds.push_back(expanded);
      } else if (treatedAsIPv4) {
        if (!quiet) QV_DEBUGLN("if", k.text, "ip", k.ip.String(), "(IPv6) -- skipping (bind is IPv4)");
      } else if (k.ip.IsUnspecified()) {
        const TcpAddr as4 = IP::Parse("0.0.0.0")->WithPort(addr.port);
        if (!quiet) QV_DEBUGLN("if", k.text, "ip", k.ip.String(), "(IPv6) =>", BindStr(as4), "(IPv4)");
        binds.push_back(as4);
      } else {
        if (!quiet) QV_DEBUGLN("if", k.text, "ip", k.ip.String(), "(IPv6) -- skipping");
      }
    }
  }

  std::sort(binds.begin(), binds.end(),
            [](const TcpAddr& a, const TcpAddr& b) { return BindStr(a) < BindStr(b); });
  binds.erase(std::unique(binds.begin(), binds.end(),
                          [](const TcpAddr& a, const TcpAddr& b) { return BindStr(a) == BindStr(b); }),
              binds.end());
  if (!quiet) {
    for (const TcpAddr& a : binds) QV_PRINTF("Bind: %s %s", BindStr(a), family(IP::Of(a)));
  }
  out.Binds = std::move(binds);
  return out;
}

// The name space is entered and released even though the list is fixed.
std::vector<std::string> DeviceDiscovery::NetworkDevices() {
  Released ns(src_.enterNamespace());
  return {"any"};
}

std::string DeviceDiscovery::computeCurrentBindings(const std::vector<std::string>& devices,
                                                    std::string_view bindingText, bool supportIPv6) {
  std::vector<std::string> names = devices;
  if (names.empty()) {
    names = NetworkDevices();
    // Only the default list is sorted; devices given by the caller keep their order.
    std::sort(names.begin(), names.end());
  }
  // Parsed with resolution on every call, so a host name whose addresses change changes the
  // fingerprint. Only the bind strings go on to DenormalizeBindings.
  auto parsed = ParseBindings(bindingText, true, src_.resolver);
  if (!parsed) return {};
  const std::string binds = parsed->GetBinds();
  std::string out;
  for (const std::string& name : names) {
    Netdevice d = DenormalizeBindings(binds, supportIPv6, true, name);
    // The expansion runs quiet. Devices with an error or no binds add nothing, so "any" bound to
    // one address gives "any-<bind string>-".
    if (d.Binds.empty()) continue;
    out += name + "-";
    for (const TcpAddr& a : d.Binds) out += BindStr(a) + "-";
  }
  return out;
}

std::vector<IP> DeviceDiscovery::SniffableDeviceIPs(std::string_view pattern, bool includeIPv6) {
  std::vector<IP> out;
  // Quiet stops RE2 from logging a pattern that does not compile; such a pattern gives an empty
  // result.
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
  if (!re.ok()) return out;
  auto list = src_.interfaces();
  if (!list.ok()) return out;
  for (const OsInterface& itf : list.value) {
    if (!RE2::PartialMatch(itf.Name, re)) continue;
    for (const std::string& text : itf.Addrs) {
      auto ip = IP::Parse(std::string_view(text).substr(0, text.find('/')));
      // An address is kept only if it parses, is global unicast, and is IPv4 unless IPv6 is
      // wanted.
      if (!ip || !ip->IsGlobalUnicast() || (!ip->Is4() && !includeIPv6)) continue;
      // The linear search keeps first-seen order while dropping an address listed by several
      // interfaces.
      if (std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
  }
  return out;
}

// Each free function forwards to the process-wide instance.
std::vector<Netdevice> GetCaptureDevices(std::string_view device, std::string_view bindings, bool supportIPv6,
                                         bool quiet) {
  return DeviceDiscovery::Process().GetCaptureDevices(device, bindings, supportIPv6, quiet);
}
Netdevice DenormalizeBindings(std::string_view bindings, bool supportIPv6, bool quiet,
                              std::string_view device) {
  return DeviceDiscovery::Process().DenormalizeBindings(bindings, supportIPv6, quiet, device);
}
std::vector<std::string> NetworkDevices() { return DeviceDiscovery::Process().NetworkDevices(); }
std::string computeCurrentBindings(const std::vector<std::string>& devices, std::string_view bindingText,
                                   bool supportIPv6) {
  return DeviceDiscovery::Process().computeCurrentBindings(devices, bindingText, supportIPv6);
}
std::vector<IP> SniffableDeviceIPs(std::string_view pattern, bool includeIPv6) {
  return DeviceDiscovery::Process().SniffableDeviceIPs(pattern, includeIPv6);
}

}  // namespace qv::tcp
