#pragma once
// The small code sets of connection tracking: connection events sent on a sniffer's event queue,
// and the capture mode that decides how segments reach stream reassembly.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::tcp {

// One-byte connection event codes. The names are those under which the statistics count them.
enum class ConnectionState : uint8_t {
  ConnOpenSyn = 1,      // "open.syn": created from a client SYN without ACK and payload
  ConnOpenNoSyn = 2,    // "open.nosyn": created from any other segment
  ConnOpenHint = 3,     // "open.hint": never sent by the sniffer
  ConnCloseFin = 4,     // "close.fin"
  ConnCloseRst = 5,     // "close.rst"
  ConnCloseLru = 6,     // "close.lru": evicted because the table was full
  ConnCloseHint = 7,    // "close.hint": never sent by the sniffer
  ConnCloseDecoder = 8, // "close.decoder"
  ConnEncrypted = 9,    // "encrypted": the handler gave up on the connection
};

// The counted name of a code; empty for a value outside 1..9.
std::string_view ConnectionStateName(ConnectionState s);

// How segments reach stream reassembly.
enum class CapSyncMode : uint8_t {
  Sync = 0,   // "sync": every connection is reassembled inline on the capture thread
  Async = 1,  // "async": every new connection gets its own task at creation
  Auto = 2,   // "auto": a connection gets its own task when reassembly first keeps a segment
};

// "sync", "async", "auto"; empty for an unknown value.
std::string_view CapSyncModeName(CapSyncMode m);
// The mode of one of the three names; nothing for any other text.
std::optional<CapSyncMode> ParseCapSyncMode(std::string_view name);

}  // namespace qv::tcp
