#pragma once
// The sniffer fed by the capture companion: when the agent may not capture, it starts the companion
// program (qv-dump), which holds the capture privileges, captures on every interface with the agent's
// filter and writes a capture stream to its standard output. The agent reads that stream through a
// pipe as if it were a capture file and runs an ordinary connection sniffer over it.
//
// The two lives are tied together: when the sniffer's Run ends, the companion is stopped; when the
// companion ends, the stream ends (so Run returns) and the agent is interrupted.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tcp/connection_sniffer.h"
#include "tcp/sniffer_factory.h"

namespace qv::tcp {

// The name of the companion-fed sniffer (registry, log lines).
inline constexpr const char* kHelperDevice = "helper";
// The device the companion captures on, and the one whose addresses the bindings are resolved for.
inline constexpr const char* kHelperCaptureDevice = "any";

// The companion's command line after its name (13 arguments): -i any -B <bufferSize in whole MiB,
// rounded down> -s <snaplen> -q -p -n -w - -f <filter>.
std::vector<std::string> TcpDumpHelperArgs(int bufferSize, int snaplen, const std::string& filter);

// How long the companion has to write its stream header: opening the device allocates the kernel ring,
// which may take a while on a loaded host.
inline constexpr std::chrono::milliseconds kHelperStartLimit{30000};

// Interrupts this process (SIGINT to itself), the way the agent is asked to stop when its companion ended.
void InterruptProcess();

// Starts the companion `helper` and returns a sniffer over its output, watching the comma-separated bind
// strings `bindings` as resolved for the "any" device, with the filter composed for the Linux cooked
// link type (the companion installs it; VLAN levels only log that they are not supported there).
// `bufferSize` is capture-buflen in bytes and `snaplen` capture-snaplen. The companion's standard error
// is copied into the log line by line. `interruptAgent` is called once the companion has ended and its
// exit logged ("qv-dump finished with exit code: <nil>" or the exit, "exit status 1").
//
// The call waits up to `startLimit` for the companion's stream header (or the stream's end), then reads
// it. Errors: the composeBPF error (no companion started), "error creating pipe: <reason>", "Pcap Helper
// exec <helper> failed: <reason>", "OpenOffline<helper> failed: <reason>" (the companion is then
// stopped; "no capture stream within 30s" when it wrote no header in time); <helper> appears quoted.
// The companion runs with a fixed minimal environment (CompanionProcess). The companion is started by a task
// of its own that lives until the companion has ended, so a companion that follows its parent's life (qv-dump
// does) never takes the end of the calling thread for the agent's. Any thread.
Result<std::shared_ptr<TcpConnectionSniffer>> NewTcpDumpHelper(
    const std::string& helper, std::string_view bindings, int bufferSize, int snaplen,
    const SnifferSettings& settings, std::function<void()> interruptAgent = InterruptProcess,
    std::chrono::milliseconds startLimit = kHelperStartLimit);

}  // namespace qv::tcp
