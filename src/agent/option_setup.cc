#include "agent/option_setup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <thread>

#include "agent/fatal_exit.h"
#include "agent/identity.h"
#include "agent/license.h"
#include "agent/local_outputs.h"
#include "api/client.h"
#include "api/net_setup.h"
#include "host/privileges.h"
#include "http/buffer_budget.h"
#include "log/log.h"
#include "query/audit_filter.h"
#include "query/audit_first.h"
#include "query/debug_queries_filter.h"
#include "stats/lastseen32_sketch.h"
#include "stats/sketch_layout.h"
#include "tcp/exe_permissions.h"
#include "tcp/iface_binding.h"
#include "tcp/netns.h"
#include "tcp/reassembly.h"
#include "tls/key_log.h"

namespace qv::agent {

namespace {

constexpr int kMaxSampleLength = 63488;
constexpr int kMaxDigestLength = 65000;
// The capture filter compares at most one byte of the client port.
constexpr unsigned kMaxSubsamplingBits = 8;
// Workers beyond this many per hardware thread only add switching.
constexpr std::size_t kMaxThreadsPerCore = 4;
// Exit statuses of the coded start-up failures.
constexpr int kStatusNoToken = 3;
constexpr int kStatusBadProxy = 4;
constexpr int kStatusNoConfig = 7;
constexpr int kStatusNotPrivileged = 9;  // may not capture: no privilege, no usable companion
// A digest table of this many slots takes about 250 MB before it holds a digest.
constexpr std::int64_t kMaxQuerySlots = 10'000'000;
// Each queue slot holds a digest record, and two queues have this size.
constexpr std::int64_t kMaxDigestQueueSize = 100'000;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

void privilegeRule(Options& opts) {
  if (!opts.dump_file.empty() || host::CurrentProcessHasPrivileges(host::Privilege::kPacketCapture)) {
    opts.pcap_helper.clear();
    return;
  }
  if (!opts.pcap_helper.empty()) {
    if (Error err = tcp::CheckExePermissions(opts.pcap_helper, false)) {
      FatalExitf(kStatusNotPrivileged, "pcap-helper %q invalid: %s", opts.pcap_helper, err);
    }
    return;
  }
  FatalExitln(kStatusNotPrivileged, "need to run as root / elevated admin");
}

// Applies the service's values to the options it may set (and only to those the local sources left
// alone); returns the names of the registered options it may not set, sorted.
std::vector<std::string> applyServiceConfig(config::Config& cfg,
                                            const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> allowed;
  std::vector<std::string> refused;
  for (const auto& [name, value] : values) {
    if (cfg.IsServiceSettable(name)) {
      allowed.emplace(name, value);
    } else if (cfg.Flags().Lookup(name) != nullptr) {
      refused.push_back(name);
    }
  }
  cfg.SetMultipleWithSource("api", allowed);
  return refused;
}

// The API client, the outbound network set-up and the configuration the service holds for this agent.
// Returns the options the service's answer named but may not set.
std::vector<std::string> apiSetup(config::Config& cfg, Options& opts, Settings& settings) {
  // Without a token a local output makes the agent useful on its own: it runs without the service.
  if (opts.api_token.empty() && LocalOutputs::Wanted(opts)) return {};
  if (opts.api_token.empty()) FatalExitln(kStatusNoToken, "api-token flag required.");
  settings.apiClient = api::NewClient(opts.api_uri, opts.api_token);
  if (Error err = api::NetSetup(opts.proxy_uri, opts.override_os_certs, opts.skip_certs)) {
    FatalExitln(kStatusBadProxy, "bad proxy: " + err.Message());
  }
  if (!opts.fetch_config) return {};
  api::ConfigResult fetched = settings.apiClient->Agents.GetConfig(opts.host_id, kName);
  if (!fetched.ok())
    FatalExitln(kStatusNoConfig, "failed to get config from the API: " + fetched.Err.Message());
  return applyServiceConfig(cfg, fetched.Config);
}

// Sizes of the tables and queues allocated whole at start: a value beyond them cannot be allocated (or
// takes the host's memory), so it is refused here rather than failing in a task.
void checkSizes(const Options& opts) {
  struct Size {
    const char* name;
    int value;
    std::int64_t min;
    std::int64_t max;
  };
  const Size sizes[] = {
      {"max-query-slots", opts.max_query_slots, 1, kMaxQuerySlots},
      {"max-sample-slots", opts.max_sample_slots, 0, stats::SketchLayout::kMaxSize},
      {"max-tag-slots", opts.max_tag_slots, 0, stats::SketchLayout::kMaxSize},
      {"digest-queue-size", opts.digest_queue_size, 0, kMaxDigestQueueSize},
  };
  for (const Size& s : sizes) {
    if (s.value < s.min || s.value > s.max) {
      log::Fatalf("invalid %s %d: it must be from %d to %d", s.name, s.value, s.min, s.max);
    }
  }
}

void logDestination(const Options& opts) {
  if (opts.log_type == "file") {
    log::logfile::Options lf;
    lf.MaxSize = LogMaxSizeBytes(opts.log_max_size);
    lf.MaxBackups = opts.log_max_backups;
    lf.CaptureStderr = true;
    // An event log on standard output keeps it: the log file takes only standard error then.
    lf.CaptureStdout = opts.events_out != "-";
    if (Error err = log::UseLogfile(LogFilePath(opts.log_dir, opts.host_id), lf)) log::Fatal(err.Message());
  } else if (opts.log_type == "syslog") {
    if (Error err = log::UseSyslog(std::string(kName) + "_" + std::to_string(opts.host_id))) {
      log::Fatal(err.Message());
    }
  } else if (opts.log_type != "stderr") {
    log::Fatal("illegal value for --log-type:" + opts.log_type);
  }
}

void resolveBindings(Options& opts, Settings& settings) {
  if (opts.binding.empty()) log::Fatal("binding flag required.");
  if (!opts.binding_add_interfaces.empty()) {
    const std::vector<std::string> added =
        tcp::parseIfaceBinding(opts.binding_add_interfaces, opts.support_ipv6.Choice() != "false");
    if (!added.empty()) {
      if (!opts.binding.empty()) opts.binding += ",";
      opts.binding += joinComma(added);
    }
  }
  std::optional<tcp::Bindings> parsed = tcp::ParseBindings(opts.binding, true);
  if (!parsed) log::Fatal("invalid binding " + opts.binding);
  if (!tcp::SetupNetNamespace(*parsed)) log::Fatal("invalid binding namespace " + opts.binding);
  settings.givenBinding = opts.binding;
  settings.bindings = *parsed;
  opts.binding = parsed->GetBinds();

  const std::string& ipv6 = opts.support_ipv6.Choice();
  settings.supportIPv6 = ipv6 == "true" || (ipv6 == "auto" && parsed->RequiresIPv6());
}

void buildFilters(const Options& opts, Settings& settings) {
  if (!opts.query_audit_pattern.empty()) {
    auto audit = query::AuditFilter::New(opts.query_audit_pattern);
    if (!audit.ok()) log::Fatal(audit.err.Message());
    settings.globalFilters.push_back(std::move(audit.value));
  }
  if (opts.enable_audit_first_filter) {
    auto sketch = stats::LastSeen32Sketch::NewSketch(opts.max_sample_slots);
    if (!sketch.ok()) log::Fatal(sketch.err.Message());
    settings.globalFilters.push_back(std::make_shared<query::AuditFirst>(std::move(sketch.value)));
  }
  if (!opts.query_whitelist_pattern.empty() || !opts.query_blacklist_pattern.empty()) {
    auto pattern = query::PatternFilter::New(opts.query_whitelist_pattern, opts.query_blacklist_pattern);
    if (!pattern.ok()) log::Fatal(pattern.err.Message());
    settings.patternFilter = std::move(pattern.value);
  }
  settings.debugQueryIds = query::ParseDebugQueries(opts.debug_queries);
  settings.globalFilters.push_back(query::DebugQueriesFilter::New(settings.debugQueryIds));
}

}  // namespace

void ParseOptions(config::Config& cfg, Options& opts, const std::vector<std::vector<std::string>>& args,
                  std::ostream* out, const std::function<void(int)>& exit_fn) {
  std::ostream& os = out != nullptr ? *out : std::cout;
  const auto finish = [&](int status) {
    os.flush();
    if (exit_fn) {
      exit_fn(status);
      return;
    }
    std::fflush(nullptr);
    std::_Exit(status);
  };
  if (out != nullptr) cfg.SetOutput(out);
  if (exit_fn) cfg.SetExit(exit_fn);
  cfg.Init();
  RegisterAgentOptions(cfg, opts);
  RegisterQueryAgentOptions(cfg, opts);
  if (Error err = cfg.Parse(args)) log::Fatal(err.Message());
  // The option parser stops at the first word that is not an option, so a stray word would silently
  // drop every option after it.
  if (!cfg.Flags().Args().empty()) {
    log::Fatalf("unexpected argument %q: %s takes only options (--name=value); see --help",
                cfg.Flags().Args().front(), kName);
  }
  if (opts.help_secret) {
    cfg.Usage(true);
    finish(0);
  } else if (opts.license) {
    os << LicenseText() << "\n";
    finish(0);
  }
}

std::uint64_t SubsampleScaleFactor(unsigned bits, bool scaling) {
  if (!scaling) return 1;
  return std::uint64_t{1} << std::min(bits, kMaxSubsamplingBits);
}

void ClampSampleLengths(int& maxSampleLength, int& maxImportantSampleLength) {
  if (maxSampleLength < 1 || maxSampleLength > kMaxSampleLength) maxSampleLength = kMaxSampleLength;
  if (maxImportantSampleLength < 1 || maxImportantSampleLength > kMaxSampleLength) {
    maxImportantSampleLength = kMaxSampleLength;
  }
  maxImportantSampleLength = std::max(maxImportantSampleLength, maxSampleLength);
}

int ClampDigestLength(int length) {
  return length < 1 || length > kMaxDigestLength ? kMaxDigestLength : length;
}

std::string LogFilePath(const std::string& dir, std::uint64_t hostId) {
  return (std::filesystem::path(dir) / (std::string(kName) + "_" + std::to_string(hostId) + ".log")).string();
}

void ConfigInit(config::Config& cfg, Options& opts, Settings& settings) {
  settings.randomSeed = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count());
  ParseOptions(cfg, opts);

  log::SetLevel(opts.log_level);
  if (opts.host_id == 0) log::Fatal("host-id flag required.");
  privilegeRule(opts);
  const std::vector<std::string> refused = apiSetup(cfg, opts, settings);
  privilegeRule(opts);

  ClampSampleLengths(opts.max_sample_length, opts.max_important_sample_length);
  if (opts.dyn_sample_text) opts.disable_sampling = false;
  if (settings.apiClient) settings.apiClient->SetReadOnly(opts.dry_run);
  settings.robust = runtime::RunOptions{opts.robust_rate, opts.robust_timeout, std::chrono::nanoseconds(0),
                                        true, [](const std::string& line) { log::Warnln(line); }};

  logDestination(opts);
  log::SetLevel(opts.log_level);
  if (!settings.apiClient) {
    settings.localAggregator = !cfg.SourceOf("aggr-uri").empty();
    settings.localLink = !cfg.SourceOf("metrics-agent-name").empty();
    log::Printf("no api-token: running without the service, reporting to %s",
                LocalDestinations(opts, settings));
  }
  if (settings.apiClient) settings.apiClient->SetLogger(api::LogWarnings());
  if (!refused.empty()) {
    log::Warnf("configuration from the API: ignored %s (the service may set only tuning options)",
               joinComma(refused));
  }

  tcp::EnableNamespaces();
  resolveBindings(opts, settings);

  opts.capture_mode = lower(opts.capture_mode);
  std::optional<tcp::CapSyncMode> mode = tcp::ParseCapSyncMode(opts.capture_mode);
  if (!mode) log::Fatal("Unknown capture mode");
  settings.syncMode = *mode;
  // The connection list is sized by max-conn; a sniffer without room for one connection cannot run.
  if (opts.max_conn < 1) log::Fatalf("invalid max-conn %d: it must be at least 1", opts.max_conn);
  checkSizes(opts);
  if (!opts.tls_keylog.empty()) {
    auto keyLog = tls::KeyLog::Open(opts.tls_keylog, tls::ProgramTlsCounters());
    if (!keyLog.err.IsNil()) log::Fatal(keyLog.err.Message());
    settings.tlsKeyLog = std::move(keyLog.value);
  }

  settings.subsampleScale = SubsampleScaleFactor(opts.capture_subsampling, opts.subsample_scaling);
  tcp::SetStreamLengthLimit(opts.stream_length_limit);
  http::ProgramBufferBudget()->SetLimit(opts.es_buffer_budget > 0 ? std::size_t(opts.es_buffer_budget) << 20
                                                                  : 0);
  opts.max_digest_length = ClampDigestLength(opts.max_digest_length);

  settings.digestPfxCollapse = opts.digest_pfx_collapse.Items();
  settings.digestStopwords = opts.digest_stopwords.Items();
  settings.tagBlacklist = opts.tag_blacklist.Items();

  buildFilters(opts, settings);

  settings.workerThreads = WorkerThreads(opts.num_procs, std::thread::hardware_concurrency());
  if (opts.num_procs > 0 && static_cast<std::size_t>(opts.num_procs) > settings.workerThreads) {
    log::Warnf("num-procs %d is more than %d per hardware thread: using %d", opts.num_procs,
               kMaxThreadsPerCore, settings.workerThreads);
  }
  // Only async connections run on the workers: in sync mode no thread is started for them.
  if (settings.syncMode != tcp::CapSyncMode::Sync) {
    settings.workers = std::make_shared<tcp::WorkerPool>(settings.workerThreads, "conn-worker");
  }
}

std::size_t WorkerThreads(int numProcs, unsigned hardwareThreads) {
  const std::size_t hw = std::max(1u, hardwareThreads);
  // Below 1 keeps the default of the runtime: one thread per hardware thread.
  if (numProcs < 1) return hw;
  return std::min(static_cast<std::size_t>(numProcs), hw * kMaxThreadsPerCore);
}

std::int64_t LogMaxSizeBytes(std::int64_t megabytes) {
  constexpr std::int64_t kMegabyte = 1000000;
  if (megabytes <= 0) return 0;  // no rotation
  if (megabytes > std::numeric_limits<std::int64_t>::max() / kMegabyte)
    return std::numeric_limits<std::int64_t>::max();
  return megabytes * kMegabyte;
}

}  // namespace qv::agent
