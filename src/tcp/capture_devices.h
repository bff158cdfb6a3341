#pragma once
// Capture devices and the server addresses each must watch: the bindings (bind strings, with
// wildcards such as [::]:9200) are expanded against the addresses of the device's interfaces, with
// the IPv6 decision applied; the bindings fingerprint that the network watchdog compares every
// minute; the global unicast addresses of interfaces picked by a name pattern; and the interface log,
// written once.
//
// Every listing runs with the calling thread put into the joined container name space (when there is
// one) and released afterwards. In every call that takes `quiet`, quiet mode writes no log line.
//
// The agent uses DeviceDiscovery::Process() (the system's interface lists, the process-wide name
// space) through the free functions at the end; tests make instances with their own sources. Any
// thread may call any operation; the once-only log flags are atomic.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capture/pcap.h"
#include "tcp/bind_string.h"
#include "tcp/interfaces.h"
#include "tcp/ip_addr.h"
#include "tcp/netdevice.h"

namespace qv::tcp {

class DeviceDiscovery {
 public:
  struct Sources {
    // The operating system's interfaces with their addresses; default SystemInterfaces.
    std::function<Result<std::vector<OsInterface>>()> interfaces;
    // The capture devices known to libpcap; default capture::Pcap::FindAllDevs.
    std::function<Result<std::vector<capture::Interface>>()> pcapDevices;
    // Puts the calling thread into the joined name space and returns the action that releases it;
    // default SetDefaultNetNamespace of the process.
    std::function<std::function<void()>()> enterNamespace;
    // Host names in bind strings; default SystemResolve.
    Resolver resolver;
  };

  DeviceDiscovery();
  explicit DeviceDiscovery(Sources sources);

  static DeviceDiscovery& Process();

  // The devices to capture on: `device` when not empty, else NetworkDevices(); each with the bound
  // addresses of DenormalizeBindings, in order; devices whose addresses cannot be had are left out.
  // The first call that is not quiet writes the interface log first.
  std::vector<Netdevice> GetCaptureDevices(std::string_view device, std::string_view bindings,
                                           bool supportIPv6, bool quiet);

  // The addresses the capture filter of `device` must match for the comma-separated bind strings
  // `bindings`: specific addresses as they stand, wildcard ones expanded to every suitable address of
  // the device ("any": of all interfaces; kTestDevice: 127.0.0.1 and ::1), de-duplicated and sorted by
  // text. The error is set when the device's addresses cannot be had or none is IPv4 or IPv6.
  Netdevice DenormalizeBindings(std::string_view bindings, bool supportIPv6, bool quiet,
                                std::string_view device);

  // ["any"], after entering and releasing the joined name space.
  std::vector<std::string> NetworkDevices();

  // The bindings fingerprint: for each device (NetworkDevices() when `devices` is empty) with bound
  // addresses, "<name>-" and "<bind string>-" for each address; empty when the binding text does not
  // parse. Host names are resolved again on every call.
  std::string computeCurrentBindings(const std::vector<std::string>& devices, std::string_view bindingText,
                                     bool supportIPv6);

  // The global unicast addresses of the interfaces whose names match `pattern` (an unanchored RE2
  // search; an invalid pattern matches nothing), in the system's order, without repeats; IPv6 ones
  // only with `includeIPv6`.
  std::vector<IP> SniffableDeviceIPs(std::string_view pattern, bool includeIPv6);

  // The interface log: libpcap's devices, then the operating system's interfaces. Written by the first
  // call only.
  void LogInterfaces();

 private:
  struct DeviceAddrs {
    std::vector<std::string> addrs;  // "address/prefix" or a bare address
    bool loopback = false;
    Error err;
  };
  DeviceAddrs deviceAddrs(std::string_view device, bool quiet);

  Sources src_;
  std::once_flag interfaceLog_;
  std::atomic<bool> namedNoteWritten_{false};
};

// The operations on the agent's instance.
std::vector<Netdevice> GetCaptureDevices(std::string_view device, std::string_view bindings, bool supportIPv6,
                                         bool quiet);
Netdevice DenormalizeBindings(std::string_view bindings, bool supportIPv6, bool quiet,
                              std::string_view device);
std::vector<std::string> NetworkDevices();
std::string computeCurrentBindings(const std::vector<std::string>& devices, std::string_view bindingText,
                                   bool supportIPv6);
std::vector<IP> SniffableDeviceIPs(std::string_view pattern, bool includeIPv6);

}  // namespace qv::tcp
