#include "agent/run_sequence.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/api_traffic.h"
#include "agent/fatal_exit.h"
#include "agent/identity.h"
#include "agent/local_outputs.h"
#include "agent/queues.h"
#include "api/checkin.h"
#include "api/features.h"
#include "api/url.h"
#include "base/clock.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"
#include "es/decode_counters.h"
#include "host/owned_path.h"
#include "host/uuid.h"
#include "link/connect_to_metrics.h"
#include "log/log.h"
#include "query/fan_out.h"
#include "query/login_event.h"
#include "query/process_tags.h"
#include "query/query_log.h"
#include "query/sample_login_failure_events.h"
#include "query/sample_metrics.h"
#include "query/sample_packet_stats.h"
#include "query/sample_sniffer_events.h"
#include "query/sample_stats.h"
#include "query/sampling_task.h"
#include "query/track_samples_digests.h"
#include "runtime/process_lock.h"
#include "runtime/profiler.h"
#include "runtime/robustly.h"
#include "runtime/signals.h"
#include "runtime/supervisor.h"
#include "tcp/capture_devices.h"
#include "tcp/capture_filter.h"
#include "tcp/connection_sniffer.h"
#include "tcp/dump_helper.h"
#include "tcp/sniffer_factory.h"
#include "tcp/watchdog.h"
#include "telemetry/metric_name.h"
#include "tls/tls_counters.h"
#include "telemetry/aggregator.h"
#include "telemetry/metric_name.h"
#include "telemetry/sample.h"
#include "telemetry/ticker.h"

namespace qv::agent {

namespace {

using namespace std::chrono_literals;

constexpr int kNoTrafficMinutes = 61;
constexpr auto kNoDevicePause = 60s;
constexpr auto kBackgroundExitDelay = 10s;
constexpr auto kExitGuardDelay = 4s;
// The whole orderly shutdown, from the foreground sniffer's end or a termination signal to the exit.
constexpr auto kShutdownBound = 10s;
// How long a connected metrics-agent link may take to send the samples still queued at the end.
constexpr auto kSamplesDrainWait = 2s;

// Another instance holds the lock, or a file or folder of the agent's own could be changed by others.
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

// True when the service accepted the event.
bool sendEvent(const ServiceHooks& hooks, const ApiEvent& event) {
  if (!hooks.sendEvent) {
    log::Debugf("no API client: event %q not sent", event.type);
    return false;
  }
  if (Error err = hooks.sendEvent(event)) {
    log::Debugf("event %q not sent: %s", event.type, err);
    return false;
  }
  return true;
}

// The hooks of a run that talks to the service through the API client.
ServiceHooks clientHooks(const Options& opts, const Settings& settings) {
  ServiceHooks hooks;
  hooks.sendEvent = [client = settings.apiClient](const ApiEvent& e) {
    api::Event event;
    event.Start = e.start;
    event.UUID = e.uuid;
    event.Host = e.host;
    event.Type = e.type;
    event.Level = e.level;
    event.Message = e.message;
    return client->Events.Create(std::move(event)).Err;
  };
  hooks.checkinNow = [host = opts.host_id] { api::checkin::Send(host); };
  return hooks;
}

// How a termination signal and the main task meet: the signal asks for the stop, the main task's
// shutdown sequence says when it has completed, and kShutdownBound limits how long either waits.
struct Stopping {
  std::shared_ptr<Signal> requested = MakeSignal();  // a termination signal asked for the orderly stop
  std::shared_ptr<Signal> done = MakeSignal();       // the shutdown sequence has completed
  std::once_flag guardArmed;
  std::shared_ptr<telemetry::Ticker> oneSec;
};

// The exit guard: after `delay` the process ends with status 0, its line naming what was still running.
void startExitGuard(const std::shared_ptr<telemetry::Ticker>& oneSec, std::chrono::seconds delay) {
  Go("exit-guard", [oneSec, delay] {
    std::this_thread::sleep_for(delay);
    std::vector<std::string> names;
    for (const auto& [name, dropped] : oneSec->DroppedDetails()) {
      if (name != "ticker") names.push_back(name);
    }
    if (!oneSec->FinishCh()->Closed() && !names.empty()) {
      log::Printf("%s version %s exiting main. Some tickers didn't exit: %v", kName, kVersion, names);
    } else {
      log::Printf("%s version %s exiting main. SendToAggregator didn't exit.", kName, kVersion);
    }
    log::ExitProcess(0);
  });
}

// Bounds the shutdown from now on: a stuck peer or queue cannot hold the process.
void armShutdownBound(Stopping& stopping) {
  std::call_once(stopping.guardArmed, [&] { startExitGuard(stopping.oneSec, kShutdownBound); });
}

// The signal task: the first termination signal sends the shutdown event, stops the sniffers, lets the
// main task's shutdown sequence drain every queue (for at most kShutdownBound) and ends the process.
void startSignalTask(const Options& opts, const Settings& settings,
                     const std::shared_ptr<Stopping>& stopping) {
  runtime::ShutdownOnSignalParams params;
  params.name = std::string(kName);
  params.version = std::string(kVersion);
  params.sendShutdown = [client = settings.apiClient, host = opts.host_id](const std::string& message) {
    if (client) (void)api::checkin::SendShutdownEvent(*client, host, message);
  };
  params.orderlyStop = [stopping] {
    stopping->requested->CloseOnce();
    tcp::nukeAllSniffers();
    // A start-up still waiting on the service has nothing to drain yet: the bound ends the wait.
    (void)stopping->done->WaitFor(kShutdownBound);
  };
  Go("signals", [params] {
    runtime::HandleStandardSignals([params](int sig) { runtime::ShutdownOnSignal(sig, params); });
  });
}

// A task of the run sequence under the task guard, subscribed to the ticker under `name` for as long
// as each run lasts, so that a restart subscribes again.
std::shared_ptr<Signal> goTicked(const std::string& name, const std::shared_ptr<telemetry::Ticker>& oneSec,
                                 const runtime::RunOptions& robust,
                                 std::function<void(telemetry::Subscriber&)> body) {
  return runtime::GoRobust(
      name,
      [name, oneSec, body = std::move(body)] {
        std::shared_ptr<telemetry::Subscriber> sub = oneSec->Subscribe(name);
        struct Leave {
          std::shared_ptr<telemetry::Subscriber> sub;
          ~Leave() { sub->Unsubscribe(); }
        } leave{sub};
        body(*sub);
      },
      robust);
}

// Step 5: the configuration as the agent runs with it, for the service.
void reportConfig(const Options& opts, const Settings& settings) {
  std::map<std::string, api::ConfigElem> elems;
  for (const auto& [name, current] : ProgramConfig().CurrentConfig()) {
    // A secret (the API token, a proxy password) never leaves the host: its mark says it is set.
    std::optional<std::string> value = current.Value;
    if (name == "api-uri") {
      value = api::RedactUserInfo(current.Value);  // the service needs the address, not its credentials
    } else if (current.Sensitive && !current.Value.empty()) {
      value = "<sensitive>";
    }
    elems[name] = api::ConfigElem{value, current.Source, current.Sensitive};
  }
  api::ApiResult r = settings.apiClient->Agents.ReportConfig(opts.host_id, kName, elems);
  if (!r.ok()) log::Warnf("can't report config to API: %s", r.Err);
}

// The sockets of the sibling agents live under run-dir: in a folder others may change, a socket of
// theirs could receive the query samples. A folder not made yet is the link's business.
void checkRunFolder(const std::string& dir) {
  const Error err = host::CheckPrivateFolder(dir);
  if (err.Is(host::ErrUntrustedPath())) FatalExitln(kStatusLocked, "run folder refused: " + err.Message());
}

// The queues and end signals between the tasks of the pipeline, and the tasks that exist in this build.
struct Pipeline {
  std::shared_ptr<telemetry::SampleQueue> stats;
  std::shared_ptr<link::SampleQueue> samples;  // absent with disable-sampling
  std::shared_ptr<Chan<int>> quitSendSamples;  // the link's (or the drain's) end
  std::shared_ptr<link::ExitRequestHolder> connectMetricsExitRequest =
      std::make_shared<link::ExitRequestHolder>();
  std::shared_ptr<Signal> quitSendAgg;  // the aggregator sender's end (or the drain's)
  std::shared_ptr<Signal> watchdogQuit = MakeSignal();
  std::shared_ptr<api::features::Feature> queryMetrics;
  std::shared_ptr<query::QueryLog> queryLog;  // absent without query-log
  std::shared_ptr<query::SampleDigestStateQueue> droppedSamples;
  std::shared_ptr<Signal> quitSampleStats = MakeSignal();
  std::shared_ptr<query::LoginEventQueue> loginEvents;
  std::shared_ptr<Signal> loginEventsDone = MakeSignal();
  std::shared_ptr<Chan<tcp::ConnectionState>> lruChannel =
      MakeChan<tcp::ConnectionState>(kLruChannelCapacity);
  // Closed when a background device's sniffer has returned: it sends on lruChannel until then.
  std::vector<std::shared_ptr<Signal>> backgroundSniffers;
  std::unique_ptr<LocalOutputs> local;  // absent without metrics-listen and events-out
};

// The context every sampling task shares.
query::SamplingContext samplingContext(const Options& opts, const Pipeline& p) {
  query::SamplingContext ctx;
  ctx.stats = p.stats;
  ctx.hostId = opts.host_id;
  ctx.dryRun = opts.dry_run;
  ctx.agentMetricName = std::string(kAgentMetricName);
  return ctx;
}

// A sampling task under the task guard, with its check-in entry and ticker subscription.
void goSampling(const std::string& name, const std::shared_ptr<telemetry::Ticker>& oneSec,
                const runtime::RunOptions& robust,
                std::function<void(std::shared_ptr<telemetry::TickChan>)> task) {
  runtime::GoRobust(
      name,
      [name, oneSec, task = std::move(task)] {
        query::RunSubscribed(*oneSec, api::checkin::Default(), name, task);
      },
      robust);
}

// Step 6: the query log and its flusher.
void openQueryLog(const Options& opts, const std::shared_ptr<telemetry::Ticker>& oneSec, Pipeline& p) {
  if (opts.query_log.empty()) return;
  auto opened = query::QueryLog::Open(opts.query_log, opts.query_log_buffer_size);
  if (!opened.ok()) {
    if (opened.err.Is(host::ErrUntrustedPath())) {
      FatalExitln(kStatusLocked, "query log refused: " + opened.err.Message());
    }
    log::Debugf("couldn't open %s to log queries", opts.query_log);
    return;
  }
  p.queryLog = opened.value;
  std::shared_ptr<telemetry::Subscriber> sub = oneSec->Subscribe(query::kQueryLogSubscriber);
  Go(query::kQueryLogSubscriber, [log = p.queryLog, sub] {
    query::FlushQueryLog(*log, *sub->C());
    sub->Unsubscribe();
  });
}

// Steps 15 to 22: the fan-out, the per-digest metrics, the sampling tasks.
void startQueryPipeline(const Options& opts, const Settings& settings,
                        const std::shared_ptr<telemetry::Ticker>& oneSec, Pipeline& p) {
  // The local outputs take a dropping output of their own: they never hold up the service's.
  const std::vector<std::shared_ptr<query::QueryEventChan>> fan =
      query::FanOut(QueryEvents(), kQueryEventsCapacity, opts.block_fanout ? 2 : 1,
                    (opts.block_fanout ? 0 : 1) + (p.local ? 1 : 0));
  if (p.local) p.local->Consume(fan.back());
  p.droppedSamples =
      query::MakeSampleDigestStateQueue(static_cast<std::size_t>(std::max(opts.digest_queue_size, 0)));
  const query::CheckinStart checkinStart = [](const std::string& name) { return api::checkin::Start(name); };

  query::SampleMetricsOptions mo;
  mo.hostId = opts.host_id;
  mo.agentName = std::string(kAgentMetricName);
  mo.dbType = "es";
  mo.scale = settings.subsampleScale;
  mo.digestMetrics = opts.digest_metrics;
  mo.disableDbMetrics = opts.disable_db_metrics;
  mo.disableUserMetrics = opts.disable_user_metrics;
  mo.disableCallerMetrics = opts.disable_caller_metrics;
  mo.maxAvgDigestRate = opts.max_avg_digest_rate;
  mo.maxSampleSlots = opts.max_sample_slots;
  mo.dryRun = opts.dry_run;
  mo.tagging = std::make_shared<query::TaggingSwitch>(!opts.disable_tagging);

  // Step 17: the query-tag task, fed by the metrics task through queryTags.
  std::shared_ptr<query::QueryTagChan> queryTags;
  if (opts.enable_query_tags) {
    queryTags = MakeChan<query::QueryTag>(query::kQueryTagsCapacity);
    query::ProcessTagsOptions to;
    to.hostId = opts.host_id;
    to.dryRun = opts.dry_run;
    to.maxTagSlots = opts.max_tag_slots;
    runtime::GoRobust(
        query::kProcessTagsComponent,
        [oneSec, checkinStart, queryTags, client = settings.apiClient, stats = p.stats, to] {
          query::RunProcessTags(*oneSec, checkinStart, *queryTags, client,
                                std::make_shared<query::ResultLogger>(), std::string(kName), stats, to);
        },
        settings.robust);
    log::Printf("Query Tags enabled");
  }
  runtime::GoRobust(
      query::kSampleMetricsComponent,
      [oneSec, checkinStart, events = fan[0], stats = p.stats, queryTags, client = settings.apiClient, mo] {
        query::RunSampleMetrics(oneSec, Clock::Real(), checkinStart, events, *stats, nullptr, queryTags,
                                client, mo);
      },
      settings.robust);

  const query::SamplingContext ctx = samplingContext(opts, p);
  goSampling(query::kTrackSamplesDigestsName, oneSec, settings.robust,
             [client = settings.apiClient, dropped = p.droppedSamples, ctx,
              guard = query::DigestRateGuard{opts.max_avg_digest_rate, opts.autolimit_digest_rate}](
                 auto ticks) { query::TrackSamplesDigests(client, dropped, ticks, ctx, guard); });

  // Digests go only to the service.
  query::DigestQueueOptions dq{opts.digest_queue_size, opts.max_query_slots, opts.query_obfuscation,
                               settings.apiClient ? query::QueriesBulkCreate(settings.apiClient) : nullptr,
                               checkinStart};
  query::SampleStatsOptions so;
  so.hostId = opts.host_id;
  so.dryRun = opts.dry_run;
  so.maxSampleLength = opts.max_sample_length;
  so.maxImportantSampleLength = opts.max_important_sample_length;
  so.chain = {opts.sample_min_family_time, opts.sample_interval, opts.max_sample_slots,
              opts.sample_rate_limit};
  so.configured = {settings.globalFilters, settings.patternFilter};
  so.uniform = query::SeededUniform(settings.randomSeed);
  so.queryLog = p.queryLog;
  runtime::GoRobust(
      query::kSampleStatsComponent,
      [oneSec, dq, events = fan[1], samples = p.samples, dropped = p.droppedSamples, quit = p.quitSampleStats,
       so] { query::RunSampleStats(oneSec, dq, *events, samples, dropped, quit, so); },
      settings.robust);

  const auto lru = p.local ? p.local->TeeConnections(p.lruChannel) : p.lruChannel;
  goSampling(query::kSampleSnifferEventsName, oneSec, settings.robust,
             [lru, ctx](auto ticks) { query::SampleSnifferEvents(lru, ticks, ctx); });
  p.loginEvents = MakeChan<query::LoginEvent>(query::kLoginEventsCapacity);
  query::SetLoginEvents(p.loginEvents);
  goSampling(
      query::kSampleLoginFailureEventsName, oneSec, settings.robust,
      [ctx, done = p.loginEventsDone](auto ticks) { query::SampleLoginFailureEvents(ticks, ctx, done); });
}

// Live mode: the packet statistics task of one device (the first also reports the global byte totals).
void startPacketStats(const Options& opts, const Settings& settings,
                      const std::shared_ptr<telemetry::Ticker>& oneSec, const Pipeline& p,
                      const std::shared_ptr<tcp::TcpConnectionSniffer>& sniffer, const std::string& device,
                      bool sendGlobalStats) {
  if (!p.stats) return;
  query::PacketStatsSources sources;
  sources.packetStats = [sniffer] { return sniffer->GetPacketStats(); };
  sources.globalStats = [] {
    const tcp::GlobalStats g = tcp::GetGlobalStats();
    return query::ByteTotals{g.requestBytes, g.responseBytes};
  };
  // Decoding and capture loss, as running totals and the share of the last second's exchanges lost.
  sources.extraPoints = [prefix = std::string("agents.") + std::string(kAgentMetricName),
                         before = std::make_shared<es::DecodeCountsSnapshot>()](telemetry::Sample& sample) {
    const es::DecodeCountsSnapshot now = es::ProgramDecodeCounters()->Snapshot();
    for (const es::DecodePoint& point : es::DecodeSamplePoints(now, *before)) {
      sample.Set(prefix + std::string(point.suffix), point.value, point.type);
    }
    *before = now;
    // What TLS connections show in the clear and what their key log decrypted.
    for (const tls::TlsPoint& point : tls::TlsSamplePoints(tls::ProgramTlsCounters()->Snapshot())) {
      sample.Set(prefix + point.suffix + telemetry::ScrubMetricNameComponent(point.label), point.value, point.type);
    }
  };
  goSampling(
      query::PacketStatsTaskName(device), oneSec, settings.robust,
      [device, sources, ctx = samplingContext(opts, p), sendGlobalStats, scale = settings.subsampleScale](
          auto ticks) { query::SamplePacketStats(device, sources, ticks, ctx, sendGlobalStats, scale); });
}

// Start-up steps 8 to 14 and 23, as far as this build has them.
// Without the service, only the aggregator and the sibling agent named in the options are reported to.
void startServices(const Options& opts, const Settings& settings,
                   const std::shared_ptr<telemetry::Ticker>& oneSec, Pipeline& p) {
  const bool service = settings.apiClient != nullptr;
  if (service) {
    api::checkin::Setup(std::string(kName), std::string(kVersion), BuildVersion(), settings.apiClient);
    if (!opts.dry_run) {
      api::checkin::Send(opts.host_id);
      (void)api::checkin::SendStartupEvent(*settings.apiClient, opts.host_id, kName, kVersion);
    }
  }

  p.stats = MakeChan<telemetry::Sample>(telemetry::kSampleQueueCapacity);
  const bool link = service || settings.localLink;
  if (!opts.disable_sampling && link) {
    p.samples = MakeChan<std::shared_ptr<const api::QuerySample>>(kQueryEventsCapacity / 10);
    if (opts.dry_run) {
      p.quitSendSamples = MakeChan<int>(0);
      Go("samples-drain", [samples = p.samples, done = p.quitSendSamples] {
        while (samples->Recv()) {
        }
        done->Send(1);
      });
    }
  }
  if (!opts.dry_run && link) {
    p.quitSendSamples = MakeChan<int>(0);
    link::LinkEnv env;
    env.startCheckin = [](const std::string& name) { return api::checkin::Start(name); };
    runtime::GoRobust(
        "ConnectToMetrics",
        [samples = p.samples, done = p.quitSendSamples, holder = p.connectMetricsExitRequest, opts, env] {
          link::ConnectToMetrics(samples, done, opts.run_dir, opts.host_id, nullptr, *holder,
                                 opts.metrics_agent_name, env);
        },
        settings.robust);
  }
  if (!opts.dry_run && service) {
    goTicked(std::string(api::checkin::kSendLoopSubscriber), oneSec, settings.robust,
             [token = opts.api_token, host = opts.host_id](telemetry::Subscriber& sub) {
               api::checkin::SendLoop(token, host, *sub.C());
             });
    goTicked(std::string(kApiTrafficComponent), oneSec, settings.robust,
             [stats = p.stats, host = opts.host_id](telemetry::Subscriber& sub) {
               std::shared_ptr<State> state = api::checkin::Start(std::string(kApiTrafficComponent));
               StateExit exit(*state);
               GetApiTraffic(*stats, host, kName, *sub.C(), *state);
             });
  }

  if (service) {
    p.queryMetrics = api::features::Register("Query Metrics", "On-host query metrics");
    p.queryMetrics->SetState(api::features::ServiceState::kInitializing);
    std::shared_ptr<api::features::Feature> querySamples =
        api::features::Register("Query Samples", "Query samples");
    querySamples->SetState(opts.disable_sampling ? api::features::ServiceState::kDisabled
                                                 : api::features::ServiceState::kOk);
    goTicked(std::string(api::features::kSendLoopSubscriber), oneSec, settings.robust,
             [client = settings.apiClient, host = opts.host_id](telemetry::Subscriber& sub) {
               api::features::SendLoop(std::string(kName), host, client->Agents, *sub.C());
             });
  }

  openQueryLog(opts, oneSec, p);
  startQueryPipeline(opts, settings, oneSec, p);

  p.quitSendAgg = MakeSignal();
  if (opts.dry_run || !(service || settings.localAggregator)) {
    Go("stats-drain", [stats = p.stats, done = p.quitSendAgg] {
      while (stats->Recv()) {
      }
      done->Close();
    });
  } else {
    runtime::GoRobust(
        telemetry::kAggregatorComponent,
        [opts, stats = p.stats, done = p.quitSendAgg] {
          std::shared_ptr<State> state = api::checkin::Start(telemetry::kAggregatorComponent);
          telemetry::SendToAggregator(opts.aggr_uri.Items(), opts.aggr_bin_proto, std::string(kName), stats,
                                      done, *state);
        },
        settings.robust);
  }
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

// The one sniffer of the dump-file and companion modes, in the main task.
void runForeground(tcp::TcpConnectionSniffer& sniffer, const Options& opts, const Settings& settings,
                   const std::shared_ptr<Chan<tcp::ConnectionState>>& lruChannel,
                   const Signal& stopRequested) {
  prepare(sniffer, settings, lruChannel);
  api::checkin::Update("sniffer.Run", kStateStarted, "");
  // A stop asked for before the sniffer was registered found nothing to break.
  if (!stopRequested.Closed()) sniffer.Run(opts.max_conn);
  api::checkin::Update("sniffer.Run", kStateExited, "");
  // Lets the connection tasks' last events reach their queues before the shutdown closes them.
  std::this_thread::sleep_for(1s);
}

void runDumpFile(const tcp::TcpConnectionHandlerFactory& factory, const Options& opts,
                 const Settings& settings, const std::shared_ptr<Chan<tcp::ConnectionState>>& lruChannel,
                 const Signal& stopRequested) {
  log::Printf("creating %s sniffer agent for file: %s", kName, opts.dump_file);
  auto made = tcp::NewTcpDumpSniffer(opts.dump_file, opts.binding, snifferSettings(opts, settings, factory));
  if (!made.ok()) log::Fatalf("error creating sniffer: %s", made.err);
  runForeground(*made.value, opts, settings, lruChannel, stopRequested);
}

// Capture through the companion: as the dump-file mode, over the companion's stream.
void runHelper(const tcp::TcpConnectionHandlerFactory& factory, const Options& opts, const Settings& settings,
               const std::shared_ptr<Chan<tcp::ConnectionState>>& lruChannel, const Signal& stopRequested) {
  log::Printf("creating %s sniffer agent with pcap helper: %s", kName, opts.pcap_helper);
  auto made = tcp::NewTcpDumpHelper(opts.pcap_helper, opts.binding, opts.capture_buflen, opts.capture_snaplen,
                                    snifferSettings(opts, settings, factory));
  if (!made.ok()) log::Fatalf("error running helper: %s", made.err);
  runForeground(*made.value, opts, settings, lruChannel, stopRequested);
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

// The watchdog reports to the "Pcap" component through this.
class PcapCheckin final : public tcp::WatchdogCheckin {
 public:
  explicit PcapCheckin(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void Ok() override { state_->Ok(); }
  void Error(const std::string& text) override { state_->Error(text); }

 private:
  std::shared_ptr<State> state_;
};

void runLive(const tcp::TcpConnectionHandlerFactory& factory, const Options& opts, Settings& settings,
             ServiceHooks hooks, const std::shared_ptr<telemetry::Ticker>& oneSec,
             const std::shared_ptr<Chan<tcp::ConnectionState>>& lruChannel, Pipeline& pipeline,
             const Signal& stopRequested) {
  const std::shared_ptr<Signal>& watchdogQuit = pipeline.watchdogQuit;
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
      auto made =
          tcp::NewTcpConnectionSniffer(device, opts.capture_buflen, opts.capture_snaplen,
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
        std::shared_ptr<State> pcap = api::checkin::Start("Pcap");
        if (pipeline.queryMetrics) pipeline.queryMetrics->MirrorCheckin(*pcap);
        hooks.markPcap = [pcap](const std::string& text) { pcap->Error(text); };
        auto checkin = std::make_shared<PcapCheckin>(pcap);
        tcp::WatchdogParams params;
        params.checkin = checkin.get();
        params.devices = explicitDevices;
        params.binding = settings.givenBinding;
        params.supportIPv6 = settings.supportIPv6;
        params.quit = watchdogQuit;
        const bool ipv6 = settings.supportIPv6;
        params.fingerprint = [explicitDevices, binding = settings.givenBinding, ipv6] {
          return tcp::computeCurrentBindings(explicitDevices, binding, ipv6);
        };
        params.noTraffic = [&opts, hooks] { NoTrafficEvent(opts, hooks); };
        Go("watchdog", [params, checkin] { tcp::Watchdog(params); });
        if (!ipv6Error.IsNil()) {
          ApiEvent event{nowUnix(),    host::Rand(),
                         opts.host_id, "IPv6 capture failed",
                         "warn",       Sprintf("could not sniff IPv6 traffic on %s: %s", kName, ipv6Error)};
          Go("ipv6-event", [hooks, event] { sendEvent(hooks, event); });
        }
      }

      prepare(*sniffer, settings, lruChannel);
      if (pipeline.local) pipeline.local->AddDevice(device.Name, sniffer);
      startPacketStats(opts, settings, oneSec, pipeline, sniffer, device.Name, n == 1);
      if (n == 1) api::checkin::Update("sniffer.Run", kStateStarted, "");
      const std::string runName = "sniffer.Run." + device.Name;
      if (n < count) {
        auto ran = MakeSignal();
        pipeline.backgroundSniffers.push_back(ran);
        Go(runName, [sniffer, oneSec, runName, maxConn = opts.max_conn, name = device.Name, ran] {
          std::shared_ptr<telemetry::Subscriber> sub = oneSec->DrySubscribe(runName);
          sniffer->Run(maxConn);
          ran->Close();
          sub->Unsubscribe();
          std::this_thread::sleep_for(kBackgroundExitDelay);
          log::Println("Forcing exit from", name, "sniffer");
          log::ExitProcess(0);
        });
      } else {
        std::shared_ptr<telemetry::Subscriber> sub = oneSec->DrySubscribe(runName);
        if (!stopRequested.Closed()) sniffer->Run(opts.max_conn);
        api::checkin::Update("sniffer.Run", kStateExited, "");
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
  const std::string head = Sprintf(
      "%s version %s (%s/%d) on host %d starting, binding to %s (IPv6 %s) maxConn=%d maxDigestSlots=%d, %s",
      kName, kVersion, opts.capture_mode, opts.num_procs, opts.host_id, settings.givenBinding, ipv6,
      opts.max_conn, opts.max_query_slots, subsampling);
  if (!settings.apiClient && LocalOutputs::Wanted(opts))
    return head + "sending to " + LocalDestinations(opts, settings);
  return head + Sprintf("sending to %v and %s", opts.aggr_uri.Items(), api::RedactUserInfo(opts.api_uri));
}

ApiEvent NoTrafficEvent(const Options& opts, const ServiceHooks& hooks) {
  if (opts.dry_run) return {};
  ApiEvent event{
      nowUnix(),
      host::Rand(),
      opts.host_id,
      "No TCP Captured",
      "info",
      Sprintf("%s has not sniffed traffic for the past %d minutes; restarting", kName, kNoTrafficMinutes)};
  const bool sent = sendEvent(hooks, event);
  if (hooks.markPcap) hooks.markPcap(sent ? event.uuid : "");
  if (hooks.checkinNow) hooks.checkinNow();
  return event;
}

void RunSnifferAgent(const tcp::TcpConnectionHandlerFactory& handlerFactory, Options& opts,
                     Settings& settings, ServiceHooks hooks) {
  if (!runtime::IsSupervisorChild()) {
    if (Error err =
            runtime::LockProcess(opts.lock_dir, std::string(kName) + "_" + std::to_string(opts.host_id))) {
      if (err.Is(host::ErrUntrustedPath())) FatalExitln(kStatusLocked, "lock refused: " + err.Message());
      log::Debugf("process lock: %s", err);
      std::fputs("another instance appears to be running\n", stderr);
      log::ExitProcess(kStatusLocked);
    }
  }
  if (!opts.dry_run) checkRunFolder(opts.run_dir);
  if (!hooks.sendEvent && settings.apiClient) hooks = clientHooks(opts, settings);
  std::shared_ptr<telemetry::Ticker> oneSec = telemetry::Ticker::New(1s, 1s);
  log::Print(StartupLine(opts, settings));
  auto stopping = std::make_shared<Stopping>();
  stopping->oneSec = oneSec;
  startSignalTask(opts, settings, stopping);
  if (opts.fetch_config && settings.apiClient) reportConfig(opts, settings);
  if (!opts.profiling.empty() && settings.apiClient) {
    Go("Profile", [client = settings.apiClient, host = opts.host_id, option = opts.profiling] {
      const auto send = [&](std::string_view kind, const std::vector<std::uint8_t>& profile) {
        return client->Agents.SendProfile(host, kName, kind, profile).Err;
      };
      log::Println(runtime::prof::Profile(send, option));
    });
  }

  Pipeline pipeline;
  if (LocalOutputs::Wanted(opts)) pipeline.local = LocalOutputs::Start(opts);
  if (RunsSamplingPipeline(settings)) startServices(opts, settings, oneSec, pipeline);

  const std::shared_ptr<es::QueryEventQueue> queryEvents = QueryEvents();
  const auto& lruChannel = pipeline.lruChannel;
  // Without an API client the local outputs consume these; without them either (tests of the
  // sequence), drains stand in.
  std::shared_ptr<Signal> queryEventsDrained;
  std::shared_ptr<Signal> lruDrained;
  if (!RunsSamplingPipeline(settings) && pipeline.local) {
    pipeline.local->Consume(queryEvents);
    pipeline.local->CountConnections(lruChannel);
  } else if (!RunsSamplingPipeline(settings)) {
    queryEventsDrained = drain("queryEvents", queryEvents);
    lruDrained = drain("lruChannel", lruChannel);
  }

  // Without the live "Pcap" component to mirror, the feature is working once its sniffer is built.
  if (pipeline.queryMetrics && (!opts.dump_file.empty() || !opts.pcap_helper.empty())) {
    pipeline.queryMetrics->SetState(api::features::ServiceState::kOk);
  }
  if (!opts.dump_file.empty()) {
    runDumpFile(handlerFactory, opts, settings, lruChannel, *stopping->requested);
  } else if (!opts.pcap_helper.empty()) {
    runHelper(handlerFactory, opts, settings, lruChannel, *stopping->requested);
  } else {
    runLive(handlerFactory, opts, settings, hooks, oneSec, lruChannel, pipeline, *stopping->requested);
  }
  armShutdownBound(*stopping);

  // Shutdown: each queue closes only after its producers have ended.
  // The foreground sniffer's end stopped every sniffer; the handlers of all of them feed queryEvents
  // and lruChannel, so both close only once each has returned.
  for (const std::shared_ptr<Signal>& ran : pipeline.backgroundSniffers) ran->Wait();
  queryEvents->Close();
  pipeline.watchdogQuit->Close();
  lruChannel->Close();
  if (queryEventsDrained) queryEventsDrained->Wait();
  if (lruDrained) lruDrained->Wait();
  if (RunsSamplingPipeline(settings)) pipeline.quitSampleStats->Wait();
  if (pipeline.droppedSamples) pipeline.droppedSamples->Close();
  if (pipeline.samples) pipeline.samples->Close();
  bool linkEnded = false;
  if (pipeline.quitSendSamples && pipeline.connectMetricsExitRequest->Forwarding()) {
    // A connected link sends what the closed queue still holds and then ends by itself.
    Select()
        .Recv(*pipeline.quitSendSamples, [&](std::optional<int>) { linkEnded = true; })
        .Timeout(kSamplesDrainWait)
        .Run();
  }
  pipeline.connectMetricsExitRequest->Close();
  if (pipeline.quitSendSamples && !linkEnded) pipeline.quitSendSamples->Recv();
  if (pipeline.loginEvents) {
    pipeline.loginEvents->Close();
    pipeline.loginEventsDone->Wait();
  }
  if (pipeline.local) pipeline.local->Close();

  oneSec->Stop();
  const std::shared_ptr<Signal> finished = oneSec->FinishCh();
  // Guards the rest of the shutdown, the aggregator's flush included, until the process ends.
  startExitGuard(oneSec, kExitGuardDelay);
  finished->Wait();
  if (pipeline.stats) pipeline.stats->Close();
  if (pipeline.quitSendAgg && !opts.dry_run) pipeline.quitSendAgg->Wait();

  log::Printf("%s version %s exiting main", kName, kVersion);
  if (pipeline.queryLog) pipeline.queryLog->Close();
  stopping->done->Close();
  // A termination signal's task logs its own last line and ends the process (within the guard's bound).
  if (stopping->requested->Closed()) MakeSignal()->Wait();
}

}  // namespace qv::agent
