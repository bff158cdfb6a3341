#pragma once
// The run sequence: creates the queues and the one-second ticker, starts the tasks that exist, builds
// and runs the sniffers (one over a capture dump file, or one per live capture device), then takes
// everything down in a fixed order. Runs in the main task after the option set-up.
//
// Queues in this build (the others arrive with their element types and tasks: stats, samples,
// droppedSamples, queryEventFan, queryTags, loginEvents and the end signals quitSendSamples,
// quitSampleStats, quitSendAgg, loginEventsDone, connectMetricsExitRequest):
//   queryEvents (1024)  handlers -> a drain task (the fan-out is not built yet)
//   lruChannel (64)     sniffer connection events -> a drain task (the event sampling task later)
//   watchdogQuit        closed at shutdown; ends the network watchdog
// Every sniffer reports incomplete payloads to its handler: the reassembly of this build always does.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/options.h"
#include "agent/settings.h"
#include "base/chan.h"
#include "base/error.h"
#include "tcp/handler.h"

namespace qv::agent {

inline constexpr std::size_t kLruChannelCapacity = 64;

// An event for the service API, built by the run sequence (no TCP captured, IPv6 capture failed).
struct ApiEvent {
  std::uint32_t start = 0;  // Unix seconds
  std::string uuid;         // 32 lower-case hexadecimal characters
  std::uint64_t host = 0;
  std::string type;
  std::string level;
  std::string message;
};

// What the run sequence needs from subsystems that are not in this build yet. Each is optional: when
// absent, the step that needs it is skipped with a DEBUG line.
struct ServiceHooks {
  // Sends an event to the service API and waits for the answer.
  std::function<Error(const ApiEvent&)> sendEvent;
  // Sends one check-in for the host at once.
  std::function<void()> checkinNow;
  // Marks the "Pcap" check-in component in error with the text (live mode).
  std::function<void(const std::string& text)> markPcap;
};

// The start-up line: "<name> version <v> (<mode>/<procs>) on host <id> starting, binding to ...".
std::string StartupLine(const Options& opts, const Settings& settings);

// The no-traffic callback of the network watchdog: in dry-run mode nothing; otherwise the "No TCP
// Captured" event, sent through `hooks`, then a check-in at once. Returns the event built (empty
// uuid in dry-run mode).
ApiEvent NoTrafficEvent(const Options& opts, const ServiceHooks& hooks);

// Runs the whole sequence and returns when shutdown is complete; the caller then ends with status 0.
// Without hooks the run talks to the service through settings.apiClient.
void RunSnifferAgent(const tcp::TcpConnectionHandlerFactory& handlerFactory, Options& opts,
                     Settings& settings, ServiceHooks hooks = {});

}  // namespace qv::agent
