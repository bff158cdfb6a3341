#pragma once
// The agent's options: every value the command line, the environment, the configuration files, the
// parameter store and the service may set, with its default.
//
// The values are written during start-up by the option set-up (one task) and read-only afterwards, so
// any task may read them without a lock.

#include <chrono>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "config/kinds.h"

namespace qv::agent {

// A two-character text: the delimiter between a tag's name and value, then the one between tags.
class TagDelimiters final : public config::Value {
 public:
  explicit TagDelimiters(std::string text) : text_(std::move(text)) {}
  char NameValue() const { return text_[0]; }
  char BetweenTags() const { return text_[1]; }

  Error Set(std::string_view text) override;
  std::string String() const override { return text_; }
  Error Check(std::string_view text) const override;

 private:
  std::string text_;
};

inline constexpr std::string_view kDefaultApiUri = "https://api.quorvane.com";

struct Options {
  // Identity, service API and sibling agents.
  std::uint64_t host_id = 0;
  std::string api_token;
  std::string api_uri{kDefaultApiUri};
  std::string proxy_uri;
  bool override_os_certs = false;
  bool skip_certs = false;
  bool fetch_config = true;
  bool dry_run = false;
  config::StringSlice aggr_uri{"/var/run/quorvane/qv-aggregator/ipc.gob", "127.0.0.1:8034"};
  bool aggr_bin_proto = true;
  std::string metrics_agent_name = "qv-es-metrics";
  std::string run_dir = "/var/run/quorvane";
  std::string mysql_metrics_uri;

  // Capture and bindings.
  std::string binding;
  std::string binding_add_interfaces;
  config::StringChoose support_ipv6 = config::NewStringChoose("auto", {"false", "true"});
  std::string capture_device;
  std::string dump_file;
  std::string pcap_helper;
  std::string capture_mode = "sync";
  int capture_buflen = 8388608;
  int capture_snaplen = 65552;
  int capture_timeout = 0;
  int vlan_level = 0;
  int vlan_id = 0;
  unsigned capture_subsampling = 0;
  bool subsample_scaling = true;
  int max_conn = 8000;
  int stream_length_limit = 400;
  unsigned tag_with_conn_id_level = 0;
  bool es_decode = true;
  int es_body_head_size = 65536;
  int es_buffer_budget = 256;

  // Local outputs beside the service's: the Prometheus endpoint and the event log.
  std::string metrics_listen;
  int metrics_top_shapes = 100;
  int metrics_max_series = 10000;
  std::string events_out;
  std::int64_t events_max_size = 100;
  int events_max_backups = 5;
  bool events_include_body = false;

  std::string tls_keylog;

  // Process: logging, lock, panic guard, profiling, query log.
  std::string log_type = "file";
  std::string log_dir = "/var/log/quorvane/";
  std::int64_t log_max_size = 50;
  int log_max_backups = 5;
  int log_level = 4;
  std::string lock_dir = "/var/lock/quorvane";
  std::string pid_dir = "/var/run";
  double robust_rate = 1;
  std::chrono::nanoseconds robust_timeout = std::chrono::seconds(5);
  int num_procs = 1;
  std::string profiling;
  std::string query_log;
  int query_log_buffer_size = 4096;

  // Query processing.
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  bool block_fanout = false;
  int max_query_slots = 20000;
  int digest_queue_size = 500;
  int query_obfuscation = 0;
  bool autolimit_digest_rate = true;
  double max_avg_digest_rate = 10;
  int max_digest_length = 2048;
  bool digest_metrics = true;
  bool digest_hex_in_object_names = true;
  config::StringSlice digest_pfx_collapse;
  config::StringSlice digest_stopwords;
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  bool enable_query_tags = true;
  int max_tag_slots = 1000000;
  TagDelimiters tag_delimiters{"= "};
  config::StringSlice tag_blacklist{"uuid"};
  int max_sample_slots = 7500;
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int sample_rate_limit = 120;
  int max_sample_length = 4096;
  int max_important_sample_length = 16384;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  std::string query_audit_pattern;
  bool enable_audit_first_filter = false;
  std::string debug_queries;

  // Accepted for compatibility.
  int sample_batch_size = 0;
  std::string query_comment_pattern;
  bool enable_cardinality_metrics = false;
  int max_cardinality_slots = 0;

  // Actions.
  bool license = false;
  bool help_secret = false;
};

// The program's one set of option values.
Options& ProgramOptions();
// The program's one configuration record.
config::Config& ProgramConfig();

// Registers the agent's own options on `cfg` (identity, capture, process) with their hidden list and
// sensitive marks. The record must have been initialised; `opts` must outlive it.
void RegisterAgentOptions(config::Config& cfg, Options& opts);
// Registers the options shared by the query agents (query processing, host-id, dry-run, log-level,
// query-log, license, help-secret) with the second hidden list.
void RegisterQueryAgentOptions(config::Config& cfg, Options& opts);

}  // namespace qv::agent
