// Entry of qv-es-query.
#include <cstdio>

#include "agent/identity.h"
#include "agent/option_setup.h"
#include "agent/options.h"

int main() {
  qv::config::Config& cfg = qv::agent::ProgramConfig();
  qv::agent::SetIdentity(cfg);
  qv::agent::ParseOptions(cfg, qv::agent::ProgramOptions());
  std::fprintf(stderr, "qv-es-query: the run sequence is not built yet\n");
  return 1;
}
