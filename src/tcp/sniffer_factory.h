#pragma once
// The sniffer constructors: one connection sniffer per live capture device, or one over a capture
// dump file. Both open a libpcap handle, install the capture filter composed from the device's server
// addresses (capture_filter.h) and hand the handle to a new TcpConnectionSniffer; the caller sets the
// capture mode and the event queue and runs it.
//
// Threads: any thread may build sniffers. Live handles are opened with the calling thread put into
// the joined network name space for the duration of the open only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "capture/pcap.h"
#include "capture/tcp_packet_generator.h"
#include "tcp/connection_sniffer.h"
#include "tcp/handler.h"
#include "tcp/netdevice.h"

namespace qv::tcp {

// Puts the calling thread into the network name space to capture in and returns the action that
// puts it back.
using NetNamespaceEntry = std::function<std::function<void()>()>;

// The process's joined container name space (SetDefaultNetNamespace; nothing when none was joined).
NetNamespaceEntry ProcessNetNamespace();

// Live read timeouts below this are raised to it (0 would mean "wait until the buffer is full").
inline constexpr int kMinCaptureTimeoutMs = 10;

// Opens and activates a live handle inside the name space of `enterNamespace`, in this order:
// Create, SetBufferSize, SetSnaplen, SetPromisc (only when `promisc`; a refusal is logged and
// ignored), SetTimeout (at least kMinCaptureTimeoutMs), Activate. A failing step logs WARN "<Step>
// failed: <error>" and its error is returned with the handle closed.
Result<std::unique_ptr<capture::Pcap>> CustomPcapOpenLive(
    const std::string& device, int bufferSize, int snaplen, bool promisc, int timeoutMs,
    const NetNamespaceEntry& enterNamespace = ProcessNetNamespace());

// What both constructors take besides the packet source. Responses are always captured and no
// SYN-to-response latency queue is kept in this agent, so neither is a setting.
struct SnifferSettings {
  bool supportIPv6 = false;
  int vlanLevels = 0;       // `vlan-level`
  int vlanId = 0;           // `vlan-id`; 0: any outer tag
  int subsamplingBits = 0;  // `capture-subsampling`
  TcpConnectionHandlerFactory handlerFactory;
  // Where live handles are opened and where the sniffer's Run puts its capture thread.
  NetNamespaceEntry enterNamespace = ProcessNetNamespace();
};

// A sniffer for a live device (promiscuous mode not requested). Errors: "Openlive(<device>) failed:
// <error>", a composeBPF error, or a filter failure (see newSnifferOnSource).
Result<std::shared_ptr<TcpConnectionSniffer>> NewTcpConnectionSniffer(const Netdevice& device, int bufferSize,
                                                                      int snaplen, int timeoutMs,
                                                                      const SnifferSettings& settings);

// A sniffer over the capture file `file`, watching the addresses of the comma-separated bind strings
// `bindings` as resolved for the test device kTestDevice (wildcards expand to 127.0.0.1 and ::1).
// Errors: "OpenOffline(<file>,nil) failed: <error>", a composeBPF error (no resolvable binding), or a
// filter failure.
Result<std::shared_ptr<TcpConnectionSniffer>> NewTcpDumpSniffer(const std::string& file,
                                                                std::string_view bindings,
                                                                const SnifferSettings& settings);

// The set-up common to all constructors, over an open packet source: composes the filter for the
// source's link type, installs it (a libpcap that answers "unknown ip proto" gets it again
// with every "ip proto \tcp" replaced by "tcp"), logs "[<device>] Applying filter [<instructions>]: <filter>"
// and makes the sniffer. On failure the source is closed and the error is the composeBPF error or
// "Error: setting filter [<filter>] on <device> failed: <error>", the latter as ErrorIPv6issue when
// a bound address is IPv6.
Result<std::shared_ptr<TcpConnectionSniffer>> newSnifferOnSource(
    std::unique_ptr<capture::TcpPacketGenerator> source, const Netdevice& device,
    const SnifferSettings& settings);

}  // namespace qv::tcp
