#pragma once
// The agent's options as its users see them: name, default text, usage text, hidden, sensitive.
// Written out from the option tables the agent documents, independently of the registration code.

#include <string>
#include <vector>

namespace qv::agent::testing {

struct OptionRow {
  std::string name;
  std::string def;
  std::string usage;
  bool hidden;
  bool sensitive;
};

inline const std::vector<OptionRow>& AgentOptionTable() {
  static const std::vector<OptionRow> rows = {
      // Built into every configuration record.
      {"config-file", "/etc/quorvane/qv-es-query.conf,/etc/quorvane/global.conf",
       "Read configuration from this array of files", false, false},
      {"parameter-store-prefix", "", "Parameter store prefixes comma separated", false, false},
      {"version", "false", "Show version and exit", false, false},
      {"build-version", "false", "Show build version and exit", true, false},
      {"help", "false", "Show this usage message", false, false},
      {"h", "false", "Show this usage message", true, false},
      {"help-json", "false", "Show this usage message as JSON", false, false},
      // The agent's own.
      {"host-id", "0", "Perform work related to this host ID", false, false},
      {"api-token", "", "The token to use for API communications", false, true},
      {"api-uri", "https://api.quorvane.com", "The URI of the Quorvane API", false, true},
      {"proxy-uri", "", "The URI for a http, https or socks5 proxy", false, true},
      {"override-os-certs", "false", "Use embedded CA certificates instead of the ones supplied by the OS",
       true, false},
      {"skip-certs", "false",
       "Make TLS accept any certificate presented by the server and any host name in that certificate", true,
       false},
      {"fetch-config", "true", "Fetch configuration from, and report it to, the API", true, false},
      {"dry-run", "false", "If enabled, writes to the API are muted", true, false},
      {"aggr-uri", "/var/run/quorvane/qv-aggregator/ipc.gob,127.0.0.1:8034",
       "The URI of the Quorvane qv-aggregator agent", false, false},
      {"aggr-bin-proto", "true", "Use the binary protocol when sending to qv-aggregator", false, false},
      {"metrics-agent-name", "qv-es-metrics", "Metrics agent name, used for IPC (->querysamples, <-conndata)",
       true, false},
      {"run-dir", "/var/run/quorvane", "Base run directory for Quorvane's agents", false, false},
      {"mysql-metrics-uri", "", "The URI of the Quorvane qv-mysql-metrics agent (DEPRECATED)", true, false},
      {"binding", "", "This is a list of comma separated bind strings as seen in /proc/net/tcp", false,
       false},
      {"binding-add-interfaces", "",
       "Comma separated additional bind strings formatted as interfaceRegex:port", true, false},
      {"support-ipv6", "auto", "Enable support for capturing IPv6 packets", false, false},
      {"capture-device", "", "device to listen on; 'any' will listen on all in Linux", false, false},
      {"dump-file", "", "Read from this tcpdump file", true, false},
      {"pcap-helper", "", "Fully qualified filename of the pcap helper binary for unprivileged operation",
       false, false},
      {"capture-mode", "sync", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC", true, false},
      {"capture-buflen", "8388608", "Buffer size, in bytes, for the packet sniffer", false, false},
      {"capture-snaplen", "65552", "Maximum snapshot length to capture", false, false},
      {"capture-timeout", "0", "Maximum time to wait before emptying capture buffer", false, false},
      {"vlan-level", "0", "Support this many VLAN tags in a packet", false, false},
      {"vlan-id", "0", "The first VLAN header should match this id", false, false},
      {"capture-subsampling", "0", "Capture one connection in 2**n. Default 2**0 = 1, so all connections",
       true, false},
      {"subsample-scaling", "true", "Adjust stats to subsampling frequency", true, false},
      {"max-conn", "8000", "Track at most this many connections", false, false},
      {"stream-length-limit", "400",
       "Max. number of packets to track per stream per connection. (To cap memory/gc)", false, false},
      {"tag-with-conn-id-level", "0", "Tag each query with its connection id", true, false},
      {"es-decode", "true", "Decode the HTTP exchanges with the server into query events", false, false},
      {"es-body-head-size", "65536",
       "Max. bytes kept of a request body or error answer body, after decompression (with --es-decode)",
       false, false},
      {"metrics-listen", "",
       "Serve Prometheus metrics at http://ADDR:PORT/metrics (e.g. 127.0.0.1:9464); empty: off", false,
       false},
      {"metrics-top-shapes", "100",
       "Query shapes with the most total time shown in the Prometheus metrics; the rest are \"other\"", false,
       false},
      {"metrics-max-series", "10000",
       "Max. request series in the Prometheus metrics; beyond it new indices and errors fold into \"other\"",
       false, false},
      {"events-out", "",
       "Write one JSON line per decoded exchange to this file ('-' for standard output); empty: off", false,
       false},
      {"events-max-size", "100", "Max. size (in MB) of the event log; zero to disable rotation", false,
       false},
      {"events-max-backups", "5", "Max. number of event logs to keep (0=infinite)", false, false},
      {"events-include-body", "false",
       "Add the head of each request body (as kept by the decoder, secrets left out) to the event log", false,
       false},
      {"es-buffer-budget", "256",
       "Max. MiB of buffers the HTTP decoding holds over all connections; beyond it only request lines are kept. "
       "0 for no limit (with --es-decode)",
       false, false},
      {"tls-keylog", "",
       "NSS key log file (SSLKEYLOGFILE) that the clients write: TLS connections are decrypted with its secrets",
       false, false},
      {"log-type", "file", "Output type for logging (file|syslog|stderr)", false, false},
      {"log-dir", "/var/log/quorvane/",
       "Directory where this program will write its log (for --log-type=file)", false, false},
      {"log-max-size", "50", "Max. size (in MB) for the log; zero to disable rotation", false, false},
      {"log-max-backups", "5", "Max. number of logs to keep (0=infinite)", false, false},
      {"log-level", "4", "Logging level (DISABLED, FATAL, ... DEBUG)", false, false},
      {"lock-dir", "/var/lock/quorvane", "Directory where this program will write its lock file", false,
       false},
      {"pid-dir", "/var/run", "Directory where this program will write its PID file", true, false},
      {"robust-rate", "1", "Maximum permitted panics per second", true, false},
      {"robust-timeout", "5s", "Maximum permitted time for exceeding --robust-rate", true, false},
      {"num-procs", "1", "Number of processor threads that run the agent's tasks at the same time", false,
       false},
      {"profiling", "",
       "Profile this program and send the profiles to the Quorvane API, as <type>/<interval>, e.g. cpu/30s",
       true, false},
      {"query-log", "",
       "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.",
       true, false},
      {"query-log-buffer-size", "4096", "Buffer size, in bytes, for the query log.", true, false},
      {"disable-sampling", "false", "Do not take full-text samples of queries", false, false},
      {"dyn-sample-text", "false",
       "Allow dynamically enabling full query sampling when instructed by supervisor", false, false},
      {"block-fanout", "false",
       "If set, don't let the fanout task drop query events when the downstream channel is full.", true,
       false},
      {"max-query-slots", "20000", "Max number of query digests to remember", false, false},
      {"digest-queue-size", "500",
       "The number of query digests to queue for sending to the api at a time. If more queries than this are "
       "seen in a second they will be discarded, and we will try to send the digest the next time we see the "
       "query.",
       false, false},
      {"query-obfuscation", "0", "Obfuscate SQL: 0=raw, 1=digest, 2=checksum", false, false},
      {"autolimit-digest-rate", "true", "Automatically set digest levels to limit digest rate", true, false},
      {"max-avg-digest-rate", "10", "Maximum number of digests to send on average", false, false},
      {"max-digest-length", "2048", "Max length of query text to be digested (-1=infinite)", false, false},
      {"digest-metrics", "true",
       "Digest numbers in database/schema/keyspace/table/collection/column/index names", false, false},
      {"digest-hex-in-object-names", "true",
       "Digest hex values in object names (disabling only supported in SQL dbs)", false, false},
      {"digest-pfx-collapse", "",
       "List of comma separated prefixes that trigger aggresive digesting of the rest of the identifier",
       false, false},
      {"digest-stopwords", "", "List of comma separated words that trigger digest truncation", true, false},
      {"disable-tagging", "false", "Disable query comment tagging feature", true, false},
      {"disable-db-metrics", "false", "Disable per-DB metrics for queries", true, false},
      {"disable-user-metrics", "false", "Disable per-user metrics for queries", true, false},
      {"disable-caller-metrics", "false", "Disable per-host metrics for queries", true, false},
      {"enable-query-tags", "true", "Enable collecting and sending query tags to the API", false, false},
      {"max-tag-slots", "1000000",
       "Max number of query tags to remember in order to avoid sending duplicates", false, false},
      {"tag-delimiters", "= ",
       "A 2-character string representing the delimiters between name-value pairs and tags, respectively",
       false, false},
      {"tag-blacklist", "uuid", "List of comma separated tags to be ignored", false, false},
      {"max-sample-slots", "7500", "Max number of families to simultaneously keep sample data for", false,
       false},
      {"sample-interval", "360", "Number of seconds between mandatory sampling (per family)", false, false},
      {"sample-min-family-time", "1", "Minimum total family time in seconds to consider for sampling", false,
       false},
      {"sample-rate-limit", "120", "Minimum seconds between samples", false, false},
      {"max-sample-length", "4096", "Max length [truncation] for queries to be sampled", true, false},
      {"max-important-sample-length", "16384", "Max length [truncation] for important queries to be sampled",
       false, false},
      {"query-whitelist-pattern", "",
       "Regular expression describing the queries that should be sampled. If not specified defaults to all "
       "queries. Operates independently of query-blacklist-pattern.",
       false, false},
      {"query-blacklist-pattern", "",
       "Regular expression describing the queries that should not be sampled. If not specified defaults to "
       "no queries. Operates independently of query-whitelist-pattern.",
       false, false},
      {"query-audit-pattern", "",
       "Regular expression describing the queries that should be audited. Queries that match this pattern "
       "will be sampled at the first occurrence.",
       true, false},
      {"enable-audit-first-filter", "false", "Enable the audit-first query sample filter", true, false},
      {"debug-queries", "", "csv list of query ids to debug", false, false},
      {"sample-batch-size", "0", "DEPRECATED", true, false},
      {"query-comment-pattern", "", "DEPRECATED", true, false},
      {"enable-cardinality-metrics", "false", "DEPRECATED", true, false},
      {"max-cardinality-slots", "0", "DEPRECATED", true, false},
      {"license", "false", "Print the usage terms of this program", true, false},
      {"help-secret", "false", "Print all configuration options", true, false},
  };
  return rows;
}

// Hidden names that no option bears.
inline const std::vector<std::string>& HiddenNamesWithoutOption() {
  static const std::vector<std::string> names = {"samples-per-interval", "sample-distribution-factor"};
  return names;
}

}  // namespace qv::agent::testing
