#pragma once
// `Stat`: the capture statistics record that the capture handle fills and the sniffer completes.

#include <cstdint>
#include <map>
#include <string>

namespace qv::capture {

struct Stat {
  // Decode failures per status name (`ToString(PktDecodeStatus)`); only non-zero counts appear.
  std::map<std::string, std::uint32_t> DecodeErr;
  std::uint32_t Captured = 0;     // frames delivered by libpcap to the decoder
  std::uint32_t Received = 0;     // libpcap: packets received
  std::uint32_t Dropped = 0;      // libpcap: packets dropped for lack of buffer space
  std::uint32_t IfDropped = 0;    // libpcap: packets dropped by the interface
  std::uint32_t ConnTracked = 0;  // connections in the sniffer's table (filled by the sniffer)

  // The log text: "Captured: %d\nDecodeErr: %d\nReceived: %d\nDropped: %d\nIfDropped: %d" where
  // DecodeErr is the sum of all decode failures. ConnTracked is not printed.
  std::string String() const;
};

}  // namespace qv::capture
