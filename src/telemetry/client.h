#pragma once
// The link to the aggregator agent: a UDP socket, a unix-domain stream socket, or an in-memory dummy.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::telemetry {

// The address that selects the dummy client, whatever the network.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";

// One aggregator link. Each implementation says which threads may use it.
class Client {
 public:
  virtual ~Client() = default;

  // The destination, for log lines.
  virtual std::string Addr() const = 0;
  // Releases the link; later writes fail.
  virtual Error Close() = 0;
  // True for datagram links, whose writes must each be a complete message.
  virtual bool IsPacketOriented() const = 0;
  // Drops the current connection, if any, so that the next write starts afresh.
  virtual void Reset() = 0;
  // Sends one buffer: the bytes sent and an error. An empty buffer is a probe: a datagram link sends
  // an empty datagram, a stream link only makes sure it is connected.
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> buf) = 0;
};

// A client for `address` over `network`:
// - the address "STA_test_dummy" gives the dummy client, whatever the network (and clears its record);
// - "auto" is "unix" for an address beginning with '/', else "udp";
// - "udp", "udp4", "udp6": a datagram socket bound to an ephemeral local port, sending to the resolved
//   host:port ("[v6addr]:port" for IPv6 literals); a socket or resolution failure is the error;
// - "unix": a stream connection to the socket path, made at the first write and again after every
//   failure or Reset;
// - any other network: the error "unsupported network type: <network>".
//
// UDP clients: writes from one thread at a time. Unix clients: every operation from any thread (one
// mutex). The dummy client: one writer; DummyRecord may be read from any thread.
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

// Everything the dummy clients wrote since the last one was created: each write's bytes, followed by a
// line feed when they did not end with one.
std::string DummyRecord();

}  // namespace qv::telemetry
