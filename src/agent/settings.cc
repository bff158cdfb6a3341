/*
 * Provides the one process-wide Settings, created on first call.
 */
#include "agent/settings.h"

namespace qv::agent {

Settings& ProgramSettings() {
  static Settings settings;
  return settings;
}

}  // namespace qv::agent
