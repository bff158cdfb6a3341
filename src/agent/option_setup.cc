#include "agent/option_setup.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "agent/license.h"
#include "log/log.h"

namespace qv::agent {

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
  if (opts.help_secret) {
    cfg.Usage(true);
    finish(0);
  } else if (opts.license) {
    os << LicenseText() << "\n";
    finish(0);
  }
}

}  // namespace qv::agent
