#include "agent/run_sequence.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "agent/identity.h"
#include "agent/queues.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "host/uuid.h"
#include "log/log.h"
#include "runtime/process_lock.h"
#include "runtime/signals.h"
#include "runtime/supervisor.h"
#include "telemetry/ticker.h"
#include "tcp/capture_devices.h"
#include "tcp/capture_filter.h"
#include "tcp/connection_sniffer.h"
#include "tcp/dump_helper.h"
#include "tcp/sniffer_factory.h"
#include "tcp/watchdog.h"

namespace qv::agent {

namespace {

using namespace std::chrono_literals;

constexpr int kNoTrafficMinutes = 61;
constexpr auto kNoDevicePause = 60s;
constexpr auto kBackgroundExitDelay = 10s;
constexpr auto kExitGuardDelay = 4s;

constexpr int kStatusLocked = 5;

std::uint32_t nowUnix() { return static_cast<std::uint32_t>(std::time(nullptr)); }

// A consumer for a queue whose real consumer is not built yet, so that producers never block.
template <class T>
std::shared_ptr<Signal> drain(std::string name, std::shared_ptr<Chan<T>> queue) {
  return Go(std::move(name), [queue] {
    while (queue->Recv()) {
    }
  });
}

void sendEvent(const ServiceHooks& hooks, const ApiEvent& event) {
  if (!hooks.sendEvent) {
    log::Debugf("no API client: event %q not sent", event.type);
    return;
  }
  if (Error err = hooks.sendEvent(event)) log::Debugf("event %q not sent: %s", event.type, err);
}

// The signal task: the first termination signal sends the shutdown event and ends the process.
void startSignalTask(const Options& opts, const ServiceHooks& hooks) {
  runtime::ShutdownOnSignalParams params;
  params.name = std::string(kName);
  params.version = std::string(kVersion);
  params.sendShutdown = [hooks, host = opts.host_id](const std::string& message) {
    log::Println("sending shutdown event");
    sendEvent(hooks, ApiEvent{nowUnix(), host::Rand(), host, "Agent Shutdown", "info", message});
  };
  Go("signals", [params] { runtime::HandleStandardSignals([params](int sig) { runtime::ShutdownOnSignal(sig, params); }); });
}

tcp::SnifferSettings snifferSettings(const Options& opts, const Settings& settings,
                                     const tcp::TcpConnectionHandlerFactory& factory) {
  tcp::SnifferSettings s;
  s.supportIPv6 = settings.supportIPv6;
  s.vlanLevels = opts.vlan_level;
  s.vlanId = opts.vlan_id;
  s.subsamplingBits = static_cast<int>(opts.capture_subsampling);
  s.handlerFactory = factory;
  return s;
}

void prepare(tcp::TcpConnectionSniffer& sniffer, const Settings& settings,
             const std::shared_ptr<Chan<tcp::ConnectionState>>& lruChannel) {
  sniffer.SetSyncMode(settings.syncMode);
  sniffer.SetConnectionEvent(lruChannel);
  if (settings.workers) sniffer.SetTaskRuntime(settings.workers, Clock::Real());
}

void runDumpFile(const tcp::TcpConnectionHandlerFactory& factory, const Options& opts, const Settings& settings,
                 const std::shared_ptr<Chan<tcp::ConnectionState>>& lruChannel) {
  log::Printf("creating %s sniffer agent for file: %s", kName, opts.dump_file);
  auto made = tcp::NewTcpDumpSniffer(opts.dump_file, opts.binding, snifferSettings(opts, settings, factory));
  if (!made.ok()) log::Fatalf("error creating sniffer: %s", made.err);
  prepare(*made.value, settings, lruChannel);
  made.value->Run(opts.max_conn);
  // Lets the connection tasks' last events reach their queues before the shutdown closes them.
  std::this_thread::sleep_for(1s);
}

// Capture through the companion: as the dump-file mode, over the companion's stream.
void runHelper(const tcp::TcpConnectionHandlerFactory& factory, const Options& opts, const Settings& settings,
               const std::shared_ptr<Chan<tcp::ConnectionState>>& lruChannel) {
  log::Printf("creating %s sniffer agent with pcap helper: %s", kName, opts.pcap_helper);
  auto made = tcp::NewTcpDumpHelper(opts.pcap_helper, opts.binding, opts.capture_buflen, opts.capture_snaplen,
                                    snifferSettings(opts, settings, factory));
  if (!made.ok()) log::Fatalf("error running helper: %s", made.err);
  prepare(*made.value, settings, lruChannel);
  made.value->Run(opts.max_conn);
  std::this_thread::sleep_for(1s);
}

std::vector<tcp::Netdevice> keptDevices(const Options& opts, const Settings& settings) {
  std::vector<tcp::Netdevice> all =
      tcp::GetCaptureDevices(opts.capture_device, opts.binding, settings.supportIPv6, false);
  std::vector<std::string> texts;
  for (const tcp::Netdevice& d : all) texts.push_back(d.String());
  log::Printf("Capture devices (%d) can be: %v", all.size(), texts);
  std::vector<tcp::Netdevice> kept;
  std::vector<std::string> keptTexts;
  for (const tcp::Netdevice& d : all) {
    if (d.Err.IsNil() && !d.Binds.empty()) {
      kept.push_back(d);
      keptTexts.push_back(d.String());
    }
  }
  if (kept.size() != all.size()) {
    if (!kept.empty()) {
      log::Printf("Capture devices (%d) will be: %v", kept.size(), keptTexts);
    } else {
      log::Printf("No capture device matched binding=%s", opts.binding);
      if (!opts.dry_run) std::this_thread::sleep_for(kNoDevicePause);
    }
  }
  return kept;
}

void runLive(const tcp::TcpConnectionHandlerFactory& factory, const Options& opts, Settings& settings,
             const ServiceHooks& hooks, const std::shared_ptr<telemetry::Ticker>& oneSec,
             const std::shared_ptr<Chan<tcp::ConnectionState>>& lruChannel,
             const std::shared_ptr<Signal>& watchdogQuit) {
  std::vector<std::string> explicitDevices;
  if (!opts.capture_device.empty()) explicitDevices.push_back(opts.capture_device);

  Error ipv6Error;
  for (;;) {
    const std::vector<tcp::Netdevice> devices = keptDevices(opts, settings);
    bool restart = false;
    const std::size_t count = devices.size();
    for (std::size_t n = 1; n <= count && !restart; ++n) {
      const tcp::Netdevice& device = devices[n - 1];
      log::Printf("creating %s sniffer agent for device %d of %d: %v", kName, n, count, device.String());
      auto made = tcp::NewTcpConnectionSniffer(device, opts.capture_buflen, opts.capture_snaplen,
                                               opts.capture_timeout, snifferSettings(opts, settings, factory));
      if (!made.ok()) {
        if (made.err.Is(tcp::IPv6issue()) && settings.supportIPv6 && n == 1) {
          log::Warnf("NewTcpConnectionSniffer failed, will retry with IPv6 disabled.  Error: %s", made.err);
          settings.supportIPv6 = false;
          ipv6Error = made.err;
          restart = true;
          continue;
        }
        log::Fatalf("error creating sniffer: %s", made.err);
      }
      std::shared_ptr<tcp::TcpConnectionSniffer> sniffer = made.value;

      if (n == 1) {
        // The "Pcap" check-in component and the feature mirroring it arrive with the check-ins.
        tcp::WatchdogParams params;
        params.devices = explicitDevices;
        params.binding = settings.givenBinding;
        params.supportIPv6 = settings.supportIPv6;
        params.quit = watchdogQuit;
        const bool ipv6 = settings.supportIPv6;
        params.fingerprint = [explicitDevices, binding = settings.givenBinding, ipv6] {
          return tcp::computeCurrentBindings(explicitDevices, binding, ipv6);
        };
        params.noTraffic = [&opts, hooks] { NoTrafficEvent(opts, hooks); };
        Go("watchdog", [params] { tcp::Watchdog(params); });
        if (!ipv6Error.IsNil()) {
          ApiEvent event{nowUnix(), host::Rand(), opts.host_id, "IPv6 capture failed", "warn",
                         Sprintf("could not sniff IPv6 traffic on %s: %s", kName, ipv6Error)};
          Go("ipv6-event", [hooks, event] { sendEvent(hooks, event); });
        }
      }

      prepare(*sniffer, settings, lruChannel);
      const std::string runName = "sniffer.Run." + device.Name;
      if (n < count) {
        Go(runName, [sniffer, oneSec, runName, maxConn = opts.max_conn, name = device.Name] {
          std::shared_ptr<telemetry::Subscriber> sub = oneSec->DrySubscribe(runName);
          sniffer->Run(maxConn);
          sub->Unsubscribe();
          std::this_thread::sleep_for(kBackgroundExitDelay);
          log::Println("Forcing exit from", name, "sniffer");
          std::fflush(nullptr);
          std::_Exit(0);
        });
      } else {
        std::shared_ptr<telemetry::Subscriber> sub = oneSec->DrySubscribe(runName);
        sniffer->Run(opts.max_conn);
        sub->Unsubscribe();
      }
    }
    if (!restart) return;
  }
}

}  // namespace

std::string StartupLine(const Options& opts, const Settings& settings) {
  const std::string ipv6 = std::string(opts.support_ipv6.Choice() == "auto" ? "auto->" : "") +
                           (settings.supportIPv6 ? "enabled" : "disabled");
  const std::string subsampling =
      opts.capture_subsampling != 0 ? Sprintf("subsampling 2**%d, ", opts.capture_subsampling) : "";
  return Sprintf("%s version %s (%s/%d) on host %d starting, binding to %s (IPv6 %s) maxConn=%d "
                 "maxDigestSlots=%d, %ssending to %v and %s",
                 kName, kVersion, opts.capture_mode, opts.num_procs, opts.host_id, settings.givenBinding, ipv6,
                 opts.max_conn, opts.max_query_slots, subsampling, opts.aggr_uri.Items(), opts.api_uri);
}

ApiEvent NoTrafficEvent(const Options& opts, const ServiceHooks& hooks) {
  if (opts.dry_run) return {};
  ApiEvent event{nowUnix(),
                 host::Rand(),
                 opts.host_id,
                 "No TCP Captured",
                 "info",
                 Sprintf("%s has not sniffed traffic for the past %d minutes; restarting", kName, kNoTrafficMinutes)};
  sendEvent(hooks, event);
  // Marking the "Pcap" component in error waits for the check-in registry.
  if (hooks.checkinNow) hooks.checkinNow();
  return event;
}

void RunSnifferAgent(const tcp::TcpConnectionHandlerFactory& handlerFactory, Options& opts, Settings& settings,
                     const ServiceHooks& hooks) {
  if (!runtime::IsSupervisorChild()) {
    if (Error err = runtime::LockProcess(opts.lock_dir, std::string(kName) + "_" + std::to_string(opts.host_id))) {
      log::Debugf("process lock: %s", err);
      std::fputs("another instance appears to be running\n", stderr);
      std::fflush(nullptr);
      std::_Exit(kStatusLocked);
    }
  }
  std::shared_ptr<telemetry::Ticker> oneSec = telemetry::Ticker::New(1s, 1s);
  log::Print(StartupLine(opts, settings));
  startSignalTask(opts, hooks);

  const std::shared_ptr<es::QueryEventQueue> queryEvents = QueryEvents();
  const std::shared_ptr<Signal> queryEventsDrained = drain("queryEvents", queryEvents);
  const std::shared_ptr<Signal> watchdogQuit = MakeSignal();
  const auto lruChannel = MakeChan<tcp::ConnectionState>(kLruChannelCapacity);
  const std::shared_ptr<Signal> lruDrained = drain("lruChannel", lruChannel);

  if (!opts.dump_file.empty()) {
    runDumpFile(handlerFactory, opts, settings, lruChannel);
  } else if (!opts.pcap_helper.empty()) {
    runHelper(handlerFactory, opts, settings, lruChannel);
  } else {
    runLive(handlerFactory, opts, settings, hooks, oneSec, lruChannel, watchdogQuit);
  }

  queryEvents->Close();
  watchdogQuit->Close();
  lruChannel->Close();
  queryEventsDrained->Wait();
  lruDrained->Wait();

  oneSec->Stop();
  const std::shared_ptr<Signal> finished = oneSec->FinishCh();
  Go("exit-guard", [oneSec, finished] {
    if (finished->WaitFor(kExitGuardDelay)) return;
    std::vector<std::string> names;
    for (const auto& [name, dropped] : oneSec->DroppedDetails()) {
      if (name != "ticker") names.push_back(name);
    }
    if (!names.empty()) {
      log::Printf("%s version %s exiting main. Some tickers didn't exit: %v", kName, kVersion, names);
    } else {
      log::Printf("%s version %s exiting main. SendToAggregator didn't exit.", kName, kVersion);
    }
    std::fflush(nullptr);
    std::_Exit(0);
  });
  finished->Wait();

  log::Printf("%s version %s exiting main", kName, kVersion);
}

}  // namespace qv::agent
