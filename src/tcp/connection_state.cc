/*
 * Turns connection event codes and capture modes into their counted names, and parses a mode name
 * back into a mode; any value outside its table gives an empty name.
 */
#include "tcp/connection_state.h"

#include <array>

namespace qv::tcp {

std::string_view ConnectionStateName(ConnectionState s) {
  // Indexed by the code's numeric value, so slot 0 stands for no event and "encrypted" sits at 9.
  static constexpr std::array<std::string_view, 10> kNames = {
      "", "open.syn", "open.nosyn", "open.hint", "close.fin", "close.rst",
      "close.lru", "close.hint", "close.decoder", "encrypted"};
  auto i = static_cast<uint8_t>(s);
  return i < kNames.size() ? kNames[i] : std::string_view();
}

namespace {
constexpr std::array<std::string_view, 3> kModeNames = {"sync", "async", "auto"};
}

std::string_view CapSyncModeName(CapSyncMode m) {
  auto i = static_cast<uint8_t>(m);
  return i < kModeNames.size() ? kModeNames[i] : std::string_view();
}

std::optional<CapSyncMode> ParseCapSyncMode(std::string_view name) {
  for (uint8_t i = 0; i < kModeNames.size(); ++i) {
    // The array position is the mode's value (Sync 0, Async 1, Auto 2), so "auto" parses to
    // CapSyncMode::Auto.
    if (kModeNames[i] == name) return static_cast<CapSyncMode>(i);
  }
  return std::nullopt;
}

}  // namespace qv::tcp
