#pragma once
// Writes client connections to one server as a capture file: handshake, request/answer exchanges that a
// `Traffic` supplies, and the close (FIN, or RST at rate `rst`). `concurrency` connections are open at
// once; a segment of a randomly chosen open connection is written at every step, so connections
// interleave. Messages longer than the MSS span several segments; the receiver ACKs every second data
// segment. Data segments are retransmitted (a late duplicate) at rate `retrans` and swapped with the
// connection's next segment at rate `reorder`. At rate `unrelated` a frame the capture filter rejects is
// written (UDP, or TCP to another port or host). Writing stops after `frames` frames or once every
// connection is closed; with `drain` it stops starting exchanges and connections once the frames written
// and queued reach `frames` instead and finishes every open one, so that each exchange begun is in the
// file whole and the file ends near `frames`.

#include <cstdint>
#include <string>
#include <vector>

#include "rng.h"

namespace capgen {

struct WriterOptions {
  std::string out;
  std::uint64_t frames = 1'000'000;
  std::uint64_t connections = 0;
  std::uint64_t concurrency = 0;
  std::uint64_t exchangesPerConn = 4;  // mean; each connection runs 1 to 2N-1
  double retrans = 0.003;
  double reorder = 0.003;
  double rst = 0.05;
  double unrelated = 0.002;
  std::string server = "10.0.0.5";
  std::uint16_t port = 9200;
  std::uint32_t mss = 1448;
  bool drain = false;
};

// One request and its answer as bytes on the wire.
struct Exchange {
  std::string request;
  std::string response;
  // The client gives up once this many bytes of the answer have come and resets the connection (0: never).
  std::size_t resetAfter = 0;
};

// What the connections say.
class Traffic {
 public:
  virtual ~Traffic() = default;
  // Appends to the empty `out` the next exchanges of a connection (pipelined: every request goes before
  // the first answer when there are several), at most `left` of them and at least one.
  virtual void Next(std::uint64_t left, std::vector<Exchange>& out) = 0;
};

struct WriterStats {
  std::uint64_t frames = 0;
  std::uint64_t fileBytes = 0;
  std::uint64_t connections = 0;
  std::uint64_t maxOpen = 0;  // connections open at once, at most
  std::uint64_t exchanges = 0;
  std::uint64_t retransmitted = 0;
  std::uint64_t reordered = 0;
  std::uint64_t resets = 0;
  std::uint64_t unrelated = 0;
};

// Writes the file; returns 0, or 1 after saying on stderr what failed. `rng` decides the schedule and the
// faults; `traffic` may draw from the same one.
int WriteConversations(const WriterOptions& o, Rng& rng, Traffic& traffic, WriterStats& stats);

}  // namespace capgen
