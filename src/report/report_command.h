#pragma once
// `qv-es-query report`: reads captures through the agent's packet path (libpcap handle, connection
// sniffer, the decoding Elasticsearch handler), adds every exchange up and writes the report. It
// starts no service task: no aggregator link, API client, lock or run folder. While it reads, a
// progress line goes to standard error when that is a terminal.

#include <string>
#include <vector>

namespace qv::report {

// Runs the subcommand with the arguments after "report"; returns the exit status: 0 when the report
// was written (or --help), 1 with one line on standard error for a bad option, an unreadable capture
// or an output that cannot be written.
int RunReport(const std::vector<std::string>& args);

}  // namespace qv::report
