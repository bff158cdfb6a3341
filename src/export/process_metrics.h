#pragma once
// The usual process metrics of an exporter, read from /proc: process_cpu_seconds_total,
// process_resident_memory_bytes, process_start_time_seconds and process_open_fds.

#include <prometheus/metric_family.h>

#include <vector>

namespace qv::exporter {

// The four families of this process now; a figure that cannot be read is left out. Any thread.
std::vector<prometheus::MetricFamily> ProcessMetrics();

}  // namespace qv::exporter
