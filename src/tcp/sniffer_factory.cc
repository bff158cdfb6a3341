/*
 * Opens live or offline packet captures and wraps them in a TcpConnectionSniffer.
 * CustomPcapOpenLive creates, configures and activates a capture handle while an optional network
 * name space is entered, logging and closing the handle on a failing step. Both public
 * constructors end in newSnifferOnSource, which composes a BPF filter from the VLAN, subsampling
 * and binding settings and installs it, retrying with the bare "tcp" keyword if libpcap rejects a
 * protocol name. It then builds the sniffer with the settings' handler factory and name-space
 * entry; on any failure there the source is closed before the error returns.
 */
#include "tcp/sniffer_factory.h"

#include <algorithm>

#include "base/format.h"
#include "log/log.h"
#include "tcp/capture_devices.h"
#include "tcp/capture_filter.h"
#include "tcp/netns.h"

namespace qv::tcp {

namespace {

// Leaves the name space on every way out of the open.
class NamespaceScope {
 public:
  // Calling the entry returns the way back, kept for the destructor; an empty entry makes the
  // scope do nothing.
  explicit NamespaceScope(const NetNamespaceEntry& enter) {
    if (enter) leave_ = enter();
  }
  ~NamespaceScope() {
    if (leave_) leave_();
  }
  NamespaceScope(const NamespaceScope&) = delete;
  NamespaceScope& operator=(const NamespaceScope&) = delete;

 private:
  std::function<void()> leave_;
};

// Takes ownership of the handle so that each failing step closes it exactly here; the caller gets
// a null handle and the original error.
Result<std::unique_ptr<capture::Pcap>> failed(std::unique_ptr<capture::Pcap> handle, const char* step,
                                              Error err) {
  log::Warnf("%s failed: %s", step, err.Message());
  if (handle) handle->Close();
  return {nullptr, std::move(err)};
}

}  // namespace

// The entry, when called, hands back whatever SetDefaultNetNamespace returns, which NamespaceScope
// calls on leaving.
NetNamespaceEntry ProcessNetNamespace() {
  return [] { return SetDefaultNetNamespace(); };
}

Result<std::unique_ptr<capture::Pcap>> CustomPcapOpenLive(const std::string& device, int bufferSize,
                                                          int snaplen, bool promisc, int timeoutMs,
                                                          const NetNamespaceEntry& enterNamespace) {
  // Declared first, so every step up to Activate runs inside the name space, and a failing step's
  // handle is closed by `failed` before the scope leaves it.
  NamespaceScope scope(enterNamespace);
  auto created = capture::Pcap::Create(device);
  if (created.err) return failed(std::move(created.value), "Create", created.err);
  std::unique_ptr<capture::Pcap> h = std::move(created.value);
  if (Error err = h->SetBufferSize(bufferSize)) return failed(std::move(h), "SetBufferSize", err);
  if (Error err = h->SetSnaplen(snaplen)) return failed(std::move(h), "SetSnaplen", err);
  // A refused promiscuous mode is only reported; the capture still opens.
  if (promisc && h->SetPromisc(true)) log::Print("Cannot set promiscuous mode");
  // The timeout is raised to at least kMinCaptureTimeoutMs, so 0 or a negative value does not
  // reach the handle.
  if (Error err = h->SetTimeout(std::max(timeoutMs, kMinCaptureTimeoutMs))) {
    return failed(std::move(h), "SetTimeout", err);
  }
  if (Error err = h->Activate()) return failed(std::move(h), "Activate", err);
  return {std::move(h), {}};
}

Result<std::shared_ptr<TcpConnectionSniffer>> NewTcpConnectionSniffer(const Netdevice& device, int bufferSize,
                                                                      int snaplen, int timeoutMs,
                                                                      const SnifferSettings& settings) {
  auto opened =
      CustomPcapOpenLive(device.Name, bufferSize, snaplen, false, timeoutMs, settings.enterNamespace);
  if (opened.err) return {nullptr, Errorf("Openlive(%s) failed: %s", device.Name, opened.err)};
  return newSnifferOnSource(std::make_unique<capture::LibpcapTcpPacketGenerator>(std::move(opened.value)),
                            device, settings);
}

Result<std::shared_ptr<TcpConnectionSniffer>> NewTcpDumpSniffer(const std::string& file,
                                                                std::string_view bindings,
                                                                const SnifferSettings& settings) {
  auto opened = capture::Pcap::OpenOffline(file);
  if (opened.err) return {nullptr, Errorf("OpenOffline(%s,nil) failed: %s", file, opened.err)};
  // A dump file has no device of its own: one is built from the bindings text, named kTestDevice.
  const Netdevice device = DenormalizeBindings(bindings, settings.supportIPv6, true, kTestDevice);
  return newSnifferOnSource(std::make_unique<capture::LibpcapTcpPacketGenerator>(std::move(opened.value)),
                            device, settings);
}

Result<std::shared_ptr<TcpConnectionSniffer>> newSnifferOnSource(
    std::unique_ptr<capture::TcpPacketGenerator> source, const Netdevice& device,
    const SnifferSettings& settings) {
  auto composed =
      composeBPF(settings.vlanLevels, settings.vlanId, settings.subsamplingBits, device, source->Datalink());
  if (composed.err) {
    source->Close();
    return {nullptr, composed.err};
  }
  std::string filter = std::move(composed.value.text);

  auto installed = source->Setfilter(filter);
  // Older libpcaps know no protocol names after "ip proto"; the bare "tcp" keyword selects the same.
  // Every occurrence is replaced: a filter with VLAN clauses repeats the base filter.
  static constexpr std::string_view kProtoByName = "ip proto \\tcp";
  if (installed.err && installed.err.Message().find("unknown ip proto") != std::string::npos &&
      filter.find(kProtoByName) != std::string::npos) {
    // The search resumes at the replacement, which cannot contain the pattern again, so "ip proto
    // \tcp or (vlan and ip proto \tcp)" becomes "tcp or (vlan and tcp)".
    for (auto at = filter.find(kProtoByName); at != std::string::npos; at = filter.find(kProtoByName, at)) {
      filter.replace(at, kProtoByName.size(), "tcp");
    }
    installed = source->Setfilter(filter);
  }
  if (installed.err) {
    source->Close();
    Error err = Errorf("Error: setting filter [%s] on %s failed: %s", filter, device.Name, installed.err);
    // When the composed filter has IPv6 clauses, the error is wrapped as an IPv6 issue.
    return {nullptr, composed.value.hasIPv6 ? ErrorIPv6issue(err) : err};
  }

  log::Printf("[%s] Applying filter [%d]: %s", device.Name, installed.value, filter);
  auto sniffer = TcpConnectionSniffer::New(device.Name, std::move(source), device.Binds,
                                           settings.handlerFactory, settings.supportIPv6);
  // The sniffer keeps the same name-space entry the capture was opened with.
  sniffer->SetNetNamespace(settings.enterNamespace);
  return {std::move(sniffer), {}};
}

}  // namespace qv::tcp
