#pragma once
// The agent's option set-up: register every option, read every source, answer the actions that end
// the process (--version, --build-version, --help, -h, --help-json inside the parse; --help-secret and
// --license right after it), then check the values and derive the settings the run sequence uses
// (settings.h), switching logging to its destination on the way. Runs once, in the start-up task,
// before any other task exists. Every failure ends the process: a FATAL line and status 1, or a coded
// status (fatal_exit.h).

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "agent/options.h"
#include "agent/settings.h"
#include "config/config.h"

namespace qv::agent {

// Initialises `cfg` again, registers the agent's and the shared options on it, and parses the process's
// command line (or `args` when not empty, for tests) with every other source. A parse error is a FATAL
// log line and exit status 1; help-secret writes the full usage and license the terms text, then the
// process ends with status 0 (through `exit_fn` when given).
void ParseOptions(config::Config& cfg, Options& opts, const std::vector<std::vector<std::string>>& args = {},
                  std::ostream* out = nullptr, const std::function<void(int)>& exit_fn = {});

// The whole set-up over the process's command line: seed, ParseOptions, the checks and the derived
// settings (the API client, read-only in a dry run; the network set-up; the configuration fetched from
// the service; the robust options). Returns only when every value is usable; otherwise the process
// ends with status 1, or with its coded status: 3 no api-token, 4 bad proxy, 7 no configuration from
// the service, 9 not privileged for capture (and no usable companion).
void ConfigInit(config::Config& cfg, Options& opts, Settings& settings);

// The factor that scales sampled statistics back up: 2^bits with `scaling`, else 1. The capture
// filter keeps one client port in 2^min(bits, 8), so the factor uses the same cap: 256 from 8 bits on.
std::uint64_t SubsampleScaleFactor(unsigned bits, bool scaling);

// Sample lengths below 1 or above 63488 become 63488; then the important length is raised to the
// plain one when smaller.
void ClampSampleLengths(int& maxSampleLength, int& maxImportantSampleLength);
// A digest length below 1 or above 65000 becomes 65000.
int ClampDigestLength(int length);

// The log file of `log-type` "file": `dir` joined with "<name>_<hostId>.log".
std::string LogFilePath(const std::string& dir, std::uint64_t hostId);

// Threads of the async connection workers for `num-procs`: below 1 one per hardware thread, and never
// more than four per hardware thread.
std::size_t WorkerThreads(int numProcs, unsigned hardwareThreads);

// `log-max-size` in bytes (MB of 1,000,000 bytes), saturating instead of overflowing; 0 or below: 0.
std::int64_t LogMaxSizeBytes(std::int64_t megabytes);

}  // namespace qv::agent
