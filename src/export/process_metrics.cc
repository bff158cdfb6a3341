/*
 * Reads the standard process figures from /proc on every call. CPU time, resident memory and start
 * time come from fields of /proc/self/stat, scaled by the clock-tick rate and the page size. The
 * start time also needs the boot time from /proc/stat. The open-descriptor count comes from
 * listing /proc/self/fd, and any figure that cannot be read is left out rather than reported as 0.
 */
#include "export/process_metrics.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::exporter {

namespace {

// Builds a family holding a single unlabelled sample, stored as a counter or a gauge according to
// the type.
prometheus::MetricFamily gauge(std::string name, std::string help, prometheus::MetricType type,
                               double value) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(m);
  return f;
}

// The system's boot time in Unix seconds, from /proc/stat; 0 when unknown.
double bootTime() {
  std::ifstream in("/proc/stat");
  std::string word;
  // Reads whitespace-separated words until "btime", whose next word is the value.
  while (in >> word) {
    if (word == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
  }
  return 0;
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessMetrics() {
  std::vector<prometheus::MetricFamily> out;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields are counted after its last ')'.
  const std::size_t close = stat.rfind(')');
  // ticks must be positive because sysconf returns -1 on failure, and every division below uses
  // it.
  if (close != std::string::npos && ticks > 0) {
    // close + 2 skips the ')' and the space after it, so f[0] is the third field, the state.
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // Fields from the third on: utime is the 14th, stime the 15th, starttime the 22nd, rss the 24th.
    if (f.size() > 21) {
      // The index is the field number minus 3, so utime (14) is f[11] and stime (15) is f[12]. For
      // example, 250 + 50 ticks at 100 ticks per second gives 3.0 seconds.
      const double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;
      out.push_back(gauge("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                          prometheus::MetricType::Counter, cpu));
      // rss (24) is f[21] and is counted in pages, so 1000 pages of 4096 bytes give 4096000 bytes.
      const double rss = std::stod(f[21]) * static_cast<double>(::sysconf(_SC_PAGESIZE));
      out.push_back(gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                          prometheus::MetricType::Gauge, rss));
      // starttime (22) is f[19], counted in ticks since boot, so boot + starttime / ticks gives
      // Unix seconds; with no boot time the family is left out.
      if (const double boot = bootTime(); boot > 0) {
        out.push_back(gauge("process_start_time_seconds",
                            "Start time of the process since unix epoch in seconds.",
                            prometheus::MetricType::Gauge, boot + std::stod(f[19]) / ticks));
      }
    }
  }
  std::error_code ec;
  double fds = 0;
  // increment(ec) is used instead of ++ so that a listing error stops the loop without throwing.
  // The count includes the descriptor opened to read this directory.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
    ++fds;
  // After any listing error the family is left out rather than showing a partial count.
  if (!ec) {
    out.push_back(
        gauge("process_open_fds", "Number of open file descriptors.", prometheus::MetricType::Gauge, fds));
  }
  return out;
}

}  // namespace qv::exporter
