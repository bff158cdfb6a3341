// capgen: writes a synthetic, deterministic capture of Elasticsearch-like traffic for benchmarks.
//
//   capgen -o OUT.pcap [--frames N] [--connections N] [--concurrency N] [--exchanges-per-conn N]
//          [--retrans R] [--reorder R] [--rst R] [--unrelated R] [--req-mix MIX] [--rsp-mix MIX]
//          [--server A.B.C.D:PORT] [--mss N] [--seed N]
//
// Clients open connections (SYN, SYN-ACK, ACK) to the server, run request/response exchanges and close
// them with FIN or, at rate --rst, with a RST. --concurrency connections are open at once; a segment
// of a randomly chosen open connection is written at every step, so connections interleave. Messages
// longer than the MSS span several segments; the receiver ACKs every second data segment. Data
// segments are retransmitted (a late duplicate) at rate --retrans and swapped with the connection's
// next segment at rate --reorder. At rate --unrelated a frame the capture filter rejects is written
// (UDP, or TCP to another port or host). Generation stops after --frames frames or once every
// connection is closed. MIX is "PCT:MIN-MAX,..." (payload bytes, uniform within a class).
// The same arguments give the same file, byte for byte.

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "capture/pcap_writer.h"
#include "capture/tcp_packet.h"

namespace {

using qv::capture::FrameBuilder;
using qv::capture::kTcpAck;
using qv::capture::kTcpFin;
using qv::capture::kTcpPsh;
using qv::capture::kTcpRst;
using qv::capture::kTcpSyn;

// splitmix64: small, and the same sequence everywhere (std distributions differ between libraries).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  std::uint64_t Range(std::uint64_t lo, std::uint64_t hi) { return lo + Next() % (hi - lo + 1); }
  bool Chance(double p) { return p > 0 && static_cast<double>(Next() >> 11) * 0x1.0p-53 < p; }

 private:
  std::uint64_t s_;
};

struct SizeClass {
  double pct;
  std::uint64_t min;
  std::uint64_t max;
};

std::optional<std::vector<SizeClass>> ParseMix(const std::string& text) {
  std::vector<SizeClass> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    SizeClass c{};
    char colon = 0, dash = 0;
    std::stringstream one(item);
    if (!(one >> c.pct >> colon >> c.min >> dash >> c.max) || colon != ':' || dash != '-' || c.min > c.max ||
        c.pct <= 0) {
      return std::nullopt;
    }
    out.push_back(c);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::uint64_t PickSize(Rng& rng, const std::vector<SizeClass>& mix) {
  double total = 0;
  for (const auto& c : mix) total += c.pct;
  double x = static_cast<double>(rng.Next() >> 11) * 0x1.0p-53 * total;
  for (const auto& c : mix) {
    if (x < c.pct) return rng.Range(c.min, c.max);
    x -= c.pct;
  }
  return rng.Range(mix.back().min, mix.back().max);
}

struct Options {
  std::string out;
  std::uint64_t frames = 1'000'000;
  std::uint64_t connections = 0;  // 0: scaled from --frames like the reference capture
  std::uint64_t concurrency = 0;  // 0: scaled likewise
  std::uint64_t exchangesPerConn = 4;
  double retrans = 0.003;
  double reorder = 0.003;
  double rst = 0.05;
  double unrelated = 0.002;
  std::string reqMix = "85:120-900,15:900-16000";
  std::string rspMix = "55:200-4000,33:4000-65536,12:65536-1048576";
  std::string server = "10.0.0.5";
  std::uint16_t port = 9200;
  std::uint32_t mss = 1448;
  std::uint64_t seed = 1;
};

// One segment ready to be written.
struct Segment {
  bool fromClient;
  std::uint32_t seq;
  std::uint32_t ack;
  std::uint16_t flags;
  std::string payload;
};

// One client connection and the segments it still has to send in the current phase.
struct Conn {
  std::uint64_t id;
  std::string clientIp;
  std::uint16_t clientPort;
  std::uint32_t cseq;  // next client sequence number
  std::uint32_t sseq;  // next server sequence number
  std::uint64_t exchangesLeft;
  enum class Phase { kHandshake, kExchange, kClose, kDone } phase = Phase::kHandshake;
  std::deque<Segment> queue;
  std::optional<Segment> held;        // reordered: written after the next segment
  std::optional<Segment> retransmit;  // a copy written again later
};

class Generator {
 public:
  Generator(const Options& o, std::vector<SizeClass> req, std::vector<SizeClass> rsp)
      : o_(o), req_(std::move(req)), rsp_(std::move(rsp)), rng_(o.seed), writer_(o.out, qv::capture::kLinkTypeEthernet) {}

  int Run() {
    if (writer_.Status()) return fail(writer_.Status());
    while (frames_ < o_.frames) {
      while (open_.size() < o_.concurrency && started_ < o_.connections) open_.push_back(newConn());
      if (open_.empty()) break;
      if (rng_.Chance(o_.unrelated)) {
        if (auto err = writeUnrelated()) return fail(err);
        continue;
      }
      const std::size_t at = rng_.Next() % open_.size();
      if (auto err = step(open_[at])) return fail(err);
      if (open_[at].phase == Conn::Phase::kDone && open_[at].queue.empty() && !open_[at].held &&
          !open_[at].retransmit) {
        open_[at] = std::move(open_.back());
        open_.pop_back();
      }
    }
    if (auto err = writer_.Close()) return fail(err);
    std::fprintf(stderr,
                 "capgen: %" PRIu64 " frames, %" PRIu64 " bytes, %" PRIu64 " connections, %" PRIu64
                 " exchanges, %" PRIu64 " retransmissions, %" PRIu64 " reordered, %" PRIu64 " resets, %" PRIu64
                 " unrelated\n",
                 frames_, bytes_ + 24 + 16 * frames_, started_, exchanges_, retransmitted_, reordered_, resets_,
                 unrelated_);
    return 0;
  }

 private:
  int fail(const qv::Error& err) {
    std::cerr << "capgen: " << err.Message() << "\n";
    return 1;
  }

  Conn newConn() {
    Conn c;
    c.id = started_++;
    const std::uint64_t host = c.id / 40000;
    c.clientIp = "10.1." + std::to_string(host / 250 % 250) + "." + std::to_string(host % 250 + 1);
    c.clientPort = static_cast<std::uint16_t>(20000 + c.id % 40000);
    c.cseq = static_cast<std::uint32_t>(rng_.Next());
    c.sseq = static_cast<std::uint32_t>(rng_.Next());
    c.exchangesLeft = rng_.Range(1, 2 * o_.exchangesPerConn - 1);
    c.queue.push_back({true, c.cseq++, 0, kTcpSyn, {}});
    c.queue.push_back({false, c.sseq++, c.cseq, kTcpSyn | kTcpAck, {}});
    c.queue.push_back({true, c.cseq, c.sseq, kTcpAck, {}});
    return c;
  }

  // Data segments of one message from one side, with the other side's ACK after every second one.
  void queueMessage(Conn& c, bool fromClient, const std::string& msg) {
    std::uint32_t& seq = fromClient ? c.cseq : c.sseq;
    std::uint32_t& peer = fromClient ? c.sseq : c.cseq;
    std::size_t n = 0;
    for (std::size_t off = 0; off < msg.size(); off += o_.mss, ++n) {
      const std::size_t len = std::min<std::size_t>(o_.mss, msg.size() - off);
      const bool last = off + len == msg.size();
      c.queue.push_back({fromClient, seq, peer, static_cast<std::uint16_t>(kTcpAck | (last ? kTcpPsh : 0)),
                         msg.substr(off, len)});
      seq += static_cast<std::uint32_t>(len);
      if (n % 2 == 1 || last) c.queue.push_back({!fromClient, peer, seq, kTcpAck, {}});
    }
  }

  std::string request() {
    const std::uint64_t size = PickSize(rng_, req_);
    const std::uint64_t index = rng_.Range(1, 40);
    std::string head = "POST /logs-" + std::to_string(index) + "/_search HTTP/1.1\r\nHost: " + o_.server + ":" +
                       std::to_string(o_.port) + "\r\nContent-Type: application/json\r\nContent-Length: ";
    std::string body = "{\"query\":{\"match\":{\"message\":\"";
    const std::size_t fixed = head.size() + 8 + body.size() + 7;
    while (fixed + body.size() < size) body += static_cast<char>('a' + rng_.Next() % 26);
    body += "\"}}}";
    return head + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::string response() {
    const std::uint64_t size = PickSize(rng_, rsp_);
    std::string body = "{\"took\":" + std::to_string(rng_.Range(1, 900)) + ",\"hits\":{\"hits\":[";
    if (body.size() + 3 < size) body.append(size - body.size() - 3, 'x');
    body += "]}}";
    return "HTTP/1.1 200 OK\r\ncontent-type: application/json; charset=UTF-8\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Fills the queue of the next phase once the current one is written.
  void advance(Conn& c) {
    if (c.phase == Conn::Phase::kHandshake || c.phase == Conn::Phase::kExchange) {
      if (c.phase == Conn::Phase::kExchange) --c.exchangesLeft;
      c.phase = Conn::Phase::kExchange;
      if (c.exchangesLeft > 0) {
        queueMessage(c, true, request());
        queueMessage(c, false, response());
        ++exchanges_;
        return;
      }
      c.phase = Conn::Phase::kClose;
      if (rng_.Chance(o_.rst)) {
        c.queue.push_back({rng_.Chance(0.5), 0, 0, kTcpRst | kTcpAck, {}});
        Segment& r = c.queue.back();
        r.seq = r.fromClient ? c.cseq : c.sseq;
        r.ack = r.fromClient ? c.sseq : c.cseq;
        ++resets_;
        return;
      }
      c.queue.push_back({true, c.cseq, c.sseq, kTcpFin | kTcpAck, {}});
      c.queue.push_back({false, c.sseq, c.cseq + 1, kTcpFin | kTcpAck, {}});
      c.queue.push_back({true, c.cseq + 1, c.sseq + 1, kTcpAck, {}});
      return;
    }
    c.phase = Conn::Phase::kDone;
  }

  qv::Error step(Conn& c) {
    if (c.queue.empty()) {
      if (c.phase != Conn::Phase::kDone) advance(c);
      if (c.queue.empty()) {
        // Only a held or retransmitted segment is left.
        if (c.held) {
          Segment s = std::move(*c.held);
          c.held.reset();
          return write(c, s);
        }
        if (c.retransmit) {
          Segment s = std::move(*c.retransmit);
          c.retransmit.reset();
          ++retransmitted_;
          return write(c, s);
        }
        return {};
      }
    }
    Segment s = std::move(c.queue.front());
    c.queue.pop_front();
    const bool data = !s.payload.empty();
    if (data && !c.held && rng_.Chance(o_.reorder)) {
      c.held = std::move(s);
      ++reordered_;
      return step(c);
    }
    if (data && !c.retransmit && rng_.Chance(o_.retrans)) c.retransmit = s;
    else if (c.retransmit && !c.held) {
      // The duplicate follows one segment behind the original.
      if (auto err = write(c, s)) return err;
      Segment r = std::move(*c.retransmit);
      c.retransmit.reset();
      ++retransmitted_;
      return write(c, r);
    }
    if (auto err = write(c, s)) return err;
    if (c.held) {
      Segment h = std::move(*c.held);
      c.held.reset();
      return write(c, h);
    }
    return {};
  }

  qv::Error write(const Conn& c, const Segment& s) {
    builder_ = FrameBuilder();
    builder_.Ethernet().Seq(s.seq).Ack(s.ack).Flags(s.flags).Window(64240).Payload(s.payload);
    if (s.fromClient) {
      builder_.Ipv4(c.clientIp, o_.server).Tcp(c.clientPort, o_.port);
    } else {
      builder_.Ipv4(o_.server, c.clientIp).Tcp(o_.port, c.clientPort);
    }
    return emit(builder_.Build());
  }

  qv::Error writeUnrelated() {
    ++unrelated_;
    builder_ = FrameBuilder();
    switch (rng_.Next() % 3) {
      case 0:
        builder_.Ipv4("10.0.0.7", "10.0.0.53").Udp(static_cast<std::uint16_t>(rng_.Range(1024, 65535)), 53)
            .Payload(std::string(40, 'd'));
        break;
      case 1:
        builder_.Ipv4("10.1.0.9", o_.server).Tcp(static_cast<std::uint16_t>(rng_.Range(1024, 65535)), 22)
            .Payload(std::string(rng_.Range(0, 200), 's'));
        break;
      default:
        builder_.Ipv4("10.1.0.9", "10.0.0.6").Tcp(static_cast<std::uint16_t>(rng_.Range(1024, 65535)), o_.port)
            .Payload(std::string(rng_.Range(0, 1448), 'o'));
        break;
    }
    return emit(builder_.Build());
  }

  qv::Error emit(const std::vector<std::uint8_t>& frame) {
    // Fixed start and 7 to 200 microseconds between frames.
    usec_ += rng_.Range(7, 200);
    const auto ts = qv::capture::PacketTime(std::chrono::microseconds(1'700'000'000'000'000LL + usec_));
    ++frames_;
    bytes_ += frame.size();
    return writer_.Write(frame, ts);
  }

  const Options& o_;
  const std::vector<SizeClass> req_;
  const std::vector<SizeClass> rsp_;
  Rng rng_;
  qv::capture::PcapWriter writer_;
  FrameBuilder builder_;
  std::vector<Conn> open_;
  std::uint64_t started_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t exchanges_ = 0;
  std::uint64_t retransmitted_ = 0;
  std::uint64_t reordered_ = 0;
  std::uint64_t resets_ = 0;
  std::uint64_t unrelated_ = 0;
  std::int64_t usec_ = 0;
};

int usage() {
  std::cerr << "usage: capgen -o OUT.pcap [--frames N] [--connections N] [--concurrency N]\n"
               "       [--exchanges-per-conn N] [--retrans R] [--reorder R] [--rst R] [--unrelated R]\n"
               "       [--req-mix PCT:MIN-MAX,...] [--rsp-mix PCT:MIN-MAX,...] [--server A.B.C.D:PORT]\n"
               "       [--mss N] [--seed N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (i + 1 >= argc) return usage();
      const std::string v = argv[++i];
      if (arg == "-o") o.out = v;
      else if (arg == "--frames") o.frames = std::stoull(v);
      else if (arg == "--connections") o.connections = std::stoull(v);
      else if (arg == "--concurrency") o.concurrency = std::stoull(v);
      else if (arg == "--exchanges-per-conn") o.exchangesPerConn = std::max<std::uint64_t>(1, std::stoull(v));
      else if (arg == "--retrans") o.retrans = std::stod(v);
      else if (arg == "--reorder") o.reorder = std::stod(v);
      else if (arg == "--rst") o.rst = std::stod(v);
      else if (arg == "--unrelated") o.unrelated = std::stod(v);
      else if (arg == "--req-mix") o.reqMix = v;
      else if (arg == "--rsp-mix") o.rspMix = v;
      else if (arg == "--mss") o.mss = static_cast<std::uint32_t>(std::max(1ULL, std::stoull(v)));
      else if (arg == "--seed") o.seed = std::stoull(v);
      else if (arg == "--server") {
        const auto colon = v.rfind(':');
        if (colon == std::string::npos) return usage();
        o.server = v.substr(0, colon);
        o.port = static_cast<std::uint16_t>(std::stoul(v.substr(colon + 1)));
      } else {
        return usage();
      }
    }
  } catch (const std::exception&) {
    return usage();
  }
  if (o.out.empty()) return usage();
  // The reference capture: 3.0 M frames over 14,327 connections, 5,000 of them open at once.
  if (o.connections == 0) o.connections = std::max<std::uint64_t>(1, o.frames * 14327 / 3'000'000);
  if (o.concurrency == 0) o.concurrency = std::max<std::uint64_t>(1, std::min<std::uint64_t>(5000, o.connections * 5000 / 14327));
  auto req = ParseMix(o.reqMix);
  auto rsp = ParseMix(o.rspMix);
  if (!req || !rsp) return usage();
  return Generator(o, std::move(*req), std::move(*rsp)).Run();
}
