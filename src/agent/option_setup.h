#pragma once
// The first part of the agent's option set-up: register every option, read every source, and answer
// the actions that end the process (--version, --build-version, --help, -h, --help-json inside the
// parse; --help-secret and --license right after it). Runs in the start-up task before any other task.

#include <functional>
#include <ostream>

#include "agent/options.h"
#include "config/config.h"

namespace qv::agent {

// Initialises `cfg` again, registers the agent's and the shared options on it, and parses the process's
// command line (or `args` when not empty, for tests) with every other source. A parse error is a FATAL
// log line and exit status 1; help-secret writes the full usage and license the terms text, then the
// process ends with status 0 (through `exit_fn` when given).
void ParseOptions(config::Config& cfg, Options& opts, const std::vector<std::vector<std::string>>& args = {},
                  std::ostream* out = nullptr, const std::function<void(int)>& exit_fn = {});

}  // namespace qv::agent
