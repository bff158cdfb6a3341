// Writes the seed corpus of packet_path_fuzz: the closing, half-close, sequence-wrap, reordering and
// stall cases of connection tracking, each in the three capture modes, in the target's record format
// (see packet_path_fuzz.cc).
//
//   make_packet_seeds DIR

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

enum : std::uint8_t { F = 1, S = 2, R = 4, P = 8, A = 16 };

struct Rec {
  bool server;
  int client;
  std::uint8_t flags;
  std::int8_t seq = 0;  // offset from the next expected sequence number of the direction
  std::uint8_t len = 0;
  std::uint8_t content = 0;  // 0x40: ends with ';'; 0xc0: also starts with '!'
  bool tick = false;
};

Rec c(std::uint8_t flags, std::uint8_t len = 0, std::uint8_t content = 0x40, std::int8_t seq = 0) {
  return {false, 0, flags, seq, len, content};
}
Rec s(std::uint8_t flags, std::uint8_t len = 0, std::uint8_t content = 0x40, std::int8_t seq = 0) {
  return {true, 0, flags, seq, len, content};
}
Rec tick(Rec r) {
  r.tick = true;
  return r;
}
Rec client(int n, Rec r) {
  r.client = n;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_packet_seeds DIR\n");
    return 2;
  }
  const std::vector<std::vector<Rec>> cases = {
      // The server writes its answer and closes in one segment.
      {c(S), c(P | A, 2), s(F | P | A, 2)},
      // The client closes its side after the request; the answer acknowledges the FIN.
      {c(S), c(P | A, 2), c(F | A), s(P | A, 3), s(F | A)},
      // The request travels with the client's FIN; then RST.
      {c(S), c(F | P | A, 5), s(P | A, 4), s(R)},
      // A 64-byte request ends exactly at sequence 0; a request crossing the wrap in two parts.
      {c(P | A, 63), s(P | A, 2), c(P | A, 20, 0), c(P | A, 30), s(P | A, 8)},
      // Reordered and retransmitted parts of a request, then its answer in three parts out of order.
      {c(P | A, 10, 0, 10), c(P | A, 10, 0), c(P | A, 10, 0), c(P | A, 10, 0x40), s(P | A, 5, 0, 5),
       s(P | A, 5, 0), s(P | A, 5, 0x40, 10)},
      // A partial message left alone until the stall timer forces it; a handler that gives up.
      {c(P | A, 7, 0), tick(s(A)), tick(s(A)), tick(s(A)), tick(s(A)), tick(s(A)), tick(s(A)), tick(s(A)),
       tick(s(A)), tick(s(A)), tick(s(A)), tick(s(A)), tick(s(A)), tick(s(A)), client(1, c(P | A, 4, 0xc0)),
       client(1, c(P | A, 4))},
      // Three clients through a table of one: eviction while messages are buffered.
      {c(P | A, 3, 0), client(1, c(P | A, 3, 0)), client(2, c(S)), client(2, c(P | A, 3)), s(P | A, 2)},
  };
  int n = 0;
  for (const auto& recs : cases) {
    for (std::uint8_t mode = 0; mode < 3; ++mode) {
      for (std::uint8_t limit :
           {std::uint8_t{0x80}, std::uint8_t{3}}) {  // limit 8 with 3 connections; limit 3 with 1
        std::string bytes{static_cast<char>(mode), static_cast<char>(limit)};
        for (const Rec& r : recs) {
          bytes.push_back(static_cast<char>((r.server ? 1 : 0) | (r.client << 1) | (r.tick ? 8 : 0)));
          bytes.push_back(static_cast<char>(r.flags));
          bytes.push_back(static_cast<char>(r.seq));
          bytes.push_back(0);
          bytes.push_back(static_cast<char>(r.len));
          bytes.push_back(static_cast<char>(r.content));
        }
        std::ofstream(std::string(argv[1]) + "/seed-" + std::to_string(n++), std::ios::binary) << bytes;
      }
    }
  }
  std::printf("%d seeds\n", n);
  return 0;
}
