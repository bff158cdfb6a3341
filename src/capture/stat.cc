/*
 * Renders the statistics as multi-line log text, with all per-status decode failure counts summed
 * into one DecodeErr figure.
 */
#include "capture/stat.h"

namespace qv::capture {

std::string Stat::String() const {
  std::uint64_t decodeErrors = 0;
  for (const auto& [name, count] : DecodeErr) decodeErrors += count;
  return "Captured: " + std::to_string(Captured) + "\nDecodeErr: " + std::to_string(decodeErrors) +
         "\nReceived: " + std::to_string(Received) + "\nDropped: " + std::to_string(Dropped) +
         "\nIfDropped: " + std::to_string(IfDropped);
}

}  // namespace qv::capture
