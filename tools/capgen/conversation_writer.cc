/*
 * Turns the exchanges a Traffic supplies into a capture of interleaved TCP connections to one
 * server. Run opens connections up to the concurrency and connection limits, then repeatedly picks
 * a random open connection and calls step. Each step writes one queued segment, which may be held
 * back so the next one overtakes it, or copied for a late duplicate. When a connection's queue
 * runs dry, advance fills it with the next phase: after the handshake queued by newConn come
 * batches of exchanges, then a FIN or RST close. Every frame passes through emit, which moves the
 * shared clock forward and counts frames and bytes.
 */
#include "conversation_writer.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "capture/pcap_writer.h"
#include "capture/tcp_packet.h"

namespace capgen {

namespace {

using qv::capture::FrameBuilder;
using qv::capture::kTcpAck;
using qv::capture::kTcpFin;
using qv::capture::kTcpPsh;
using qv::capture::kTcpRst;
using qv::capture::kTcpSyn;

// One segment ready to be written; its payload is a piece of a message the segment shares.
struct Segment {
  bool fromClient;
  std::uint32_t seq;
  std::uint32_t ack;
  std::uint16_t flags;
  // Shared by every segment cut from the same message, so a long answer is stored once; control
  // segments leave it null and carry no payload.
  std::shared_ptr<const std::string> message;
  std::size_t offset = 0;
  std::size_t length = 0;

  // Control segments get an empty view; data segments get the bytes from offset for length of the
  // shared message.
  std::string_view payload() const {
    return message ? std::string_view(*message).substr(offset, length) : std::string_view();
  }
};

// One client connection and the segments it still has to send in the current phase.
struct Conn {
  std::uint64_t id;
  std::string clientIp;
  std::uint16_t clientPort;
  std::uint32_t cseq;  // next client sequence number
  std::uint32_t sseq;  // next server sequence number
  // Drawn once in newConn and only ever decreased in advance.
  std::uint64_t exchangesLeft;
  std::uint64_t batch = 0;  // exchanges queued in the current phase
  // Phases run in this order: the handshake, any number of exchange batches, the close, then done.
  enum class Phase { kHandshake, kExchange, kClose, kDone } phase = Phase::kHandshake;
  std::deque<Segment> queue;
  std::optional<Segment> held;        // reordered: written after the next segment
  std::optional<Segment> retransmit;  // a copy written again later
};

class Writer {
 public:
  Writer(const WriterOptions& o, Rng& rng, Traffic& traffic, WriterStats& stats)
      : o_(o), rng_(rng), traffic_(traffic), st_(stats), writer_(o.out, qv::capture::kLinkTypeEthernet) {}

  int Run() {
    if (writer_.Status()) return fail(writer_.Status());
    // Without drain the loop stops at the frame target even mid-exchange; with drain it runs until
    // every connection has finished.
    while (o_.drain || st_.frames < o_.frames) {
      // Draining starts once the frames written and those queued reach the target, so that the file ends
      // near it however long the exchanges under way are.
      if (o_.drain && st_.frames + queued_ >= o_.frames) draining_ = true;
      while (!draining_ && open_.size() < o_.concurrency && st_.connections < o_.connections) {
        open_.push_back(newConn());
      }
      st_.maxOpen = std::max<std::uint64_t>(st_.maxOpen, open_.size());
      // Reached once the connection limit is used up and every open connection has finished, or
      // when draining and all have finished.
      if (open_.empty()) break;
      if (rng_.Chance(o_.unrelated)) {
        if (auto err = writeUnrelated()) return fail(err);
        continue;
      }
      // A random pick at every step is what interleaves the connections' segments.
      const std::size_t at = rng_.Next() % open_.size();
      if (auto err = step(open_[at])) return fail(err);
      // A finished connection is dropped by moving the last one into its slot, so open_ keeps no
      // order; a pending held or duplicate segment keeps it open until written.
      if (open_[at].phase == Conn::Phase::kDone && open_[at].queue.empty() && !open_[at].held &&
          !open_[at].retransmit) {
        open_[at] = std::move(open_.back());
        open_.pop_back();
      }
    }
    if (auto err = writer_.Close()) return fail(err);
    // The 24 and 16 are the pcap file header and per-record header sizes, added to the raw frame
    // bytes.
    st_.fileBytes = bytes_ + 24 + 16 * st_.frames;
    return 0;
  }

 private:
  int fail(const qv::Error& err) {
    std::cerr << "capgen: " << err.Message() << "\n";
    return 1;
  }

  Conn newConn() {
    Conn c;
    c.id = st_.connections++;
    const std::uint64_t host = c.id / 40000;
    c.clientIp = "10.1." + std::to_string(host / 250 % 250) + "." + std::to_string(host % 250 + 1);
    c.clientPort = static_cast<std::uint16_t>(20000 + c.id % 40000);
    c.cseq = static_cast<std::uint32_t>(rng_.Next());
    c.sseq = static_cast<std::uint32_t>(rng_.Next());
    // Uniform from 1 to 2N-1, so the mean is N; with N of 4 a connection runs 1 to 7 exchanges.
    c.exchangesLeft = rng_.Range(1, 2 * o_.exchangesPerConn - 1);
    // The SYN uses one sequence number on each side, hence the post-increments before the final
    // ACK.
    push(c, {true, c.cseq++, 0, kTcpSyn, {}});
    push(c, {false, c.sseq++, c.cseq, kTcpSyn | kTcpAck, {}});
    push(c, {true, c.cseq, c.sseq, kTcpAck, {}});
    return c;
  }

  void push(Conn& c, Segment s) {
    c.queue.push_back(std::move(s));
    ++queued_;
  }

  // Data segments of one message (its first `size` bytes) from one side, with the other side's ACK after
  // every second one.
  void queueMessage(Conn& c, bool fromClient, std::string&& text, std::size_t size) {
    // The text is only bound by reference until here, so a caller may pass a size read from the
    // same string it moves in.
    auto msg = std::make_shared<const std::string>(std::move(text));
    std::uint32_t& seq = fromClient ? c.cseq : c.sseq;
    std::uint32_t& peer = fromClient ? c.sseq : c.cseq;
    std::size_t n = 0;
    // With an MSS of 1448 a 4000-byte message becomes segments of 1448, 1448 and 1104 bytes, with
    // an ACK after the second and another after the third.
    for (std::size_t off = 0; off < size; off += o_.mss, ++n) {
      const std::size_t len = std::min<std::size_t>(o_.mss, size - off);
      const bool last = off + len == size;
      push(c, {fromClient, seq, peer, static_cast<std::uint16_t>(kTcpAck | (last ? kTcpPsh : 0)), msg, off,
               len});
      seq += static_cast<std::uint32_t>(len);
      // The ACK goes the other way, so peer is its sequence number and the advanced seq is what it
      // acknowledges.
      if (n % 2 == 1 || last) push(c, {!fromClient, peer, seq, kTcpAck, {}});
    }
  }

  void queueReset(Conn& c, bool fromClient) {
    push(c, {fromClient, 0, 0, kTcpRst | kTcpAck, {}});
    Segment& r = c.queue.back();
    // Sequence numbers come from the counters at queue time, which already include every message
    // queued before the reset.
    r.seq = r.fromClient ? c.cseq : c.sseq;
    r.ack = r.fromClient ? c.sseq : c.cseq;
    ++st_.resets;
  }

  // Fills the queue of the next phase once the current one is written.
  void advance(Conn& c) {
    if (c.phase == Conn::Phase::kHandshake || c.phase == Conn::Phase::kExchange) {
      // The batch just written is subtracted only now, so exchangesLeft counts exchanges not yet
      // queued.
      c.exchangesLeft -= c.batch;
      c.batch = 0;
      c.phase = Conn::Phase::kExchange;
      if (c.exchangesLeft > 0 && !draining_) {
        batch_.clear();
        traffic_.Next(c.exchangesLeft, batch_);
        c.batch = batch_.size();
        st_.exchanges += batch_.size();
        // Every request of the batch is queued before the first answer, which makes several
        // exchanges pipelined.
        for (Exchange& e : batch_) queueMessage(c, true, std::move(e.request), e.request.size());
        for (Exchange& e : batch_) {
          // A cut at or past the answer's length is ignored and the answer goes out whole.
          if (e.resetAfter > 0 && e.resetAfter < e.response.size()) {
            // The client stops waiting: the rest of the answer never comes, nor any later one.
            const std::size_t cut = e.resetAfter;
            queueMessage(c, false, std::move(e.response), cut);
            queueReset(c, true);
            c.phase = Conn::Phase::kClose;
            // Later answers of the batch are not queued and no further exchange starts on this
            // connection.
            return;
          }
          queueMessage(c, false, std::move(e.response), e.response.size());
        }
        return;
      }
      // Reached when the exchanges are used up or draining has begun, so draining closes each
      // connection after its current batch.
      c.phase = Conn::Phase::kClose;
      if (rng_.Chance(o_.rst)) {
        queueReset(c, rng_.Chance(0.5));
        return;
      }
      push(c, {true, c.cseq, c.sseq, kTcpFin | kTcpAck, {}});
      // Each FIN takes one sequence number, so the server's FIN acknowledges cseq + 1 and the last
      // ACK acknowledges sseq + 1.
      push(c, {false, c.sseq, c.cseq + 1, kTcpFin | kTcpAck, {}});
      push(c, {true, c.cseq + 1, c.sseq + 1, kTcpAck, {}});
      return;
    }
    c.phase = Conn::Phase::kDone;
  }

  qv::Error step(Conn& c) {
    if (c.queue.empty()) {
      // advance runs only on an empty queue, so all segments of one phase are written before the
      // next phase is queued.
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
          ++st_.retransmitted;
          return write(c, s);
        }
        return {};
      }
    }
    Segment s = std::move(c.queue.front());
    c.queue.pop_front();
    --queued_;
    const bool data = s.length > 0;
    // At most one segment is held; the recursive step writes the next segment and then the held
    // one, swapping their order, or writes the held one alone if nothing else is left.
    if (data && !c.held && rng_.Chance(o_.reorder)) {
      c.held = std::move(s);
      ++st_.reordered;
      return step(c);
    }
    // The copy is kept and the original written below; the copy follows the next segment written
    // while nothing is held.
    if (data && !c.retransmit && rng_.Chance(o_.retrans)) {
      c.retransmit = s;
    } else if (c.retransmit && !c.held) {
      // The duplicate follows one segment behind the original.
      if (auto err = write(c, s)) return err;
      Segment r = std::move(*c.retransmit);
      c.retransmit.reset();
      ++st_.retransmitted;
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
    builder_.Ethernet().Seq(s.seq).Ack(s.ack).Flags(s.flags).Window(64240).Payload(s.payload());
    if (s.fromClient) {
      builder_.Ipv4(c.clientIp, o_.server).Tcp(c.clientPort, o_.port);
    } else {
      builder_.Ipv4(o_.server, c.clientIp).Tcp(o_.port, c.clientPort);
    }
    return emit(builder_.Build());
  }

  qv::Error writeUnrelated() {
    ++st_.unrelated;
    builder_ = FrameBuilder();
    // None of the three kinds matches both the server's address and its port: UDP between other
    // hosts, TCP to another port of the server, and TCP to the server's port on another host.
    switch (rng_.Next() % 3) {
      case 0:
        builder_.Ipv4("10.0.0.7", "10.0.0.53")
            .Udp(static_cast<std::uint16_t>(rng_.Range(1024, 65535)), 53)
            .Payload(std::string(40, 'd'));
        break;
      case 1:
        builder_.Ipv4("10.1.0.9", o_.server)
            .Tcp(static_cast<std::uint16_t>(rng_.Range(1024, 65535)), 22)
            .Payload(std::string(rng_.Range(0, 200), 's'));
        break;
      default:
        builder_.Ipv4("10.1.0.9", "10.0.0.6")
            .Tcp(static_cast<std::uint16_t>(rng_.Range(1024, 65535)), o_.port)
            .Payload(std::string(rng_.Range(0, 1448), 'o'));
        break;
    }
    return emit(builder_.Build());
  }

  qv::Error emit(const std::vector<std::uint8_t>& frame) {
    // Fixed start and 7 to 200 microseconds between frames.
    usec_ += rng_.Range(7, 200);
    // Offsets count from a fixed start, so the same seed gives the same timestamps.
    const auto ts = qv::capture::PacketTime(std::chrono::microseconds(1'700'000'000'000'000LL + usec_));
    ++st_.frames;
    bytes_ += frame.size();
    return writer_.Write(frame, ts);
  }

  const WriterOptions& o_;
  Rng& rng_;
  Traffic& traffic_;
  WriterStats& st_;
  qv::capture::PcapWriter writer_;
  FrameBuilder builder_;
  std::vector<Conn> open_;
  std::vector<Exchange> batch_;
  bool draining_ = false;
  std::uint64_t queued_ = 0;  // segments in the connections' queues
  // Frame bytes without file headers; Run adds those to get fileBytes.
  std::uint64_t bytes_ = 0;
  std::int64_t usec_ = 0;
};

}  // namespace

int WriteConversations(const WriterOptions& o, Rng& rng, Traffic& traffic, WriterStats& stats) {
  return Writer(o, rng, traffic, stats).Run();
}

}  // namespace capgen
