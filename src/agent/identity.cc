/*
 * Builds the one-line build description and writes the program's fixed identity into a
 * configuration before any option is parsed.
 */
#include "agent/identity.h"

#include <string>

#ifndef QV_BUILD_DATE
// These fallbacks apply only when the build does not define the macro, so the description is
// always complete.
#define QV_BUILD_DATE "unknown date"
#endif
#ifndef QV_BUILD_COMPILER
#define QV_BUILD_COMPILER "unknown compiler"
#endif
#ifndef QV_BUILD_COMMIT
#define QV_BUILD_COMMIT "unknown"
#endif

namespace qv::agent {

std::string_view BuildVersion() {
  // The string is built once, on the first call, so the returned view stays valid for the life of
  // the process.
  static const std::string text = std::string(kName) + " " + std::string(kVersion) +
                                  " built " QV_BUILD_DATE " with " QV_BUILD_COMPILER
                                  ", commit " QV_BUILD_COMMIT;
  return text;
}

void SetIdentity(config::Config& cfg) {
  cfg.Name = kName;
  cfg.Version = std::string(kVersion);
  cfg.Synopsis = kSynopsis;
  cfg.BuildVersion = BuildVersion();
  cfg.ConfigFile = kConfigFile;
  cfg.EnvPrefix = kEnvPrefix;
  cfg.ParameterStorePrefix.clear();
}

}  // namespace qv::agent
