#pragma once
// The settings derived from the options once they are parsed: the resolved bindings, the IPv6
// decision, the capture mode code, the subsampling scale factor, the query filters and the worker
// pool size. Written by the option set-up in the start-up task, read-only afterwards, except
// `supportIPv6`, which the live-device loop of the run sequence (main task, before any sniffer runs)
// may switch off once.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "query/filter.h"
#include "query/pattern_filter.h"
#include "runtime/robustly.h"
#include "tcp/bindings.h"
#include "tcp/connection_state.h"
#include "tcp/worker_pool.h"
#include "tls/key_log.h"

namespace qv::agent {

struct Settings {
  // Seed of the process's seeded uniform sources (the probability filter), taken at start-up.
  std::uint64_t randomSeed = 0;

  // `binding` as the user gave it (after binding-add-interfaces), for the start-up line and the watchdog.
  std::string givenBinding;
  // The parsed bindings; `binding` itself holds their bind strings joined with ",".
  tcp::Bindings bindings;
  bool supportIPv6 = false;

  tcp::CapSyncMode syncMode = tcp::CapSyncMode::Sync;
  // Multiplies sampled statistics back up when only one client port in 2^bits is captured.
  std::uint64_t subsampleScale = 1;

  // Stored for the digest library: prefixes to collapse, stop words, tag names never reported.
  std::vector<std::string> digestPfxCollapse;
  std::vector<std::string> digestStopwords;
  std::vector<std::string> tagBlacklist;

  // Audit filter, audit-first filter, debug-queries filter, in this order (the last one always).
  std::vector<std::shared_ptr<query::Filter>> globalFilters;
  std::shared_ptr<query::PatternFilter> patternFilter;  // absent without white- or blacklist
  std::map<std::uint64_t, bool> debugQueryIds;

  // `num-procs` in this program: the threads of the pool that runs the asynchronous connections'
  // reassembly tasks of every sniffer (the other tasks are threads of their own).
  std::size_t workerThreads = 1;
  std::shared_ptr<tcp::WorkerPool> workers;

  // The clients' TLS session secrets (tls-keylog); absent without the option.
  std::shared_ptr<tls::KeyLog> tlsKeyLog;

  // The one client of the service API (read-only in a dry run).
  std::shared_ptr<api::Client> apiClient;
  // Without the service, the aggregator and the sibling agent are reported to only when named.
  bool localAggregator = false;
  bool localLink = false;
  // The task guard's options: robust-rate, robust-timeout, stacks logged as warnings.
  runtime::RunOptions robust;
};

// True when the sampling pipeline runs: for the service, or for an aggregator or sibling agent named
// without it.
inline bool RunsSamplingPipeline(const Settings& s) {
  return s.apiClient || s.localAggregator || s.localLink;
}

// The program's one set of derived settings.
Settings& ProgramSettings();

}  // namespace qv::agent
