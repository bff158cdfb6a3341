#pragma once
// Test support for connection tracking: a handler that records every call with the bytes its reader
// sees and answers from a script, captures written with the capture writer, and an in-memory packet
// source for tests that feed a running sniffer step by step.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/chan.h"
#include "base/select.h"
#include "base/signal.h"
#include "capture/pcap.h"
#include "capture/pcap_writer.h"
#include "capture/tcp_packet.h"
#include "capture/tcp_packet_generator.h"
#include "log/log.h"
#include "log/sink.h"
#include "support/log_capture.h"
#include "tcp/connection_sniffer.h"
#include "tcp/handler.h"

namespace qv::tcp::testing {

// ---- Handler calls.

struct Call {
  char id;               // the connection: 'a' for the first handler made, 'b' for the next ...
  std::string text;      // "req <bytes>", "req nil", "rsp <bytes>", "rsp nil", "reset", "clear"
  capture::PacketTime ts;
  std::thread::id thread;
};

// Every call of every handler of a test, in call order. Any thread.
class CallLog {
 public:
  void Add(Call c) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(c));
    }
    cv_.notify_all();
  }
  std::vector<Call> All() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The texts of one connection's calls ("req GET", ...), or of all calls prefixed by the id
  // ("a req GET") when id is 0.
  std::vector<std::string> Texts(char id = 0) const {
    std::vector<std::string> out;
    for (const Call& c : All()) {
      if (id == 0) {
        out.push_back(std::string(1, c.id) + " " + c.text);
      } else if (c.id == id) {
        out.push_back(c.text);
      }
    }
    return out;
  }
  // Blocks until at least n calls were made.
  void WaitForCalls(std::size_t n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_.size() >= n; });
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
};

// The handler's answer to a call with a reader, from the direction and the bytes it sees.
using Script = std::function<DecoderResponse(bool request, std::string_view bytes)>;

inline DecoderResponse AlwaysDone(bool, std::string_view) { return DecoderResponse::DecoderDone; }
inline DecoderResponse AlwaysNeedMore(bool, std::string_view) { return DecoderResponse::DecoderNeedMore; }
// A small protocol: a message ends with ';'; a request starting with '!' is not understood.
inline DecoderResponse UntilSemicolon(bool request, std::string_view bytes) {
  if (request && !bytes.empty() && bytes.front() == '!') return DecoderResponse::DecoderGiveUp;
  if (!bytes.empty() && bytes.back() == ';') return DecoderResponse::DecoderDone;
  return DecoderResponse::DecoderNeedMore;
}

class RecordingHandler final : public TcpConnectionHandler {
 public:
  RecordingHandler(char id, std::shared_ptr<CallLog> log, Script script, bool tracksSequence = false)
      : id_(id), log_(std::move(log)), script_(std::move(script)), tracksSequence_(tracksSequence) {}

  void OnClear() override { add("clear", {}); }
  DecoderResponse OnRequest(capture::PacketTime ts, TcpReader* reader) override { return message("req", ts, reader); }
  void OnReset() override { add("reset", {}); }
  DecoderResponse OnResponse(capture::PacketTime ts, TcpReader* reader) override {
    return message("rsp", ts, reader);
  }
  bool TracksSequence() const override { return tracksSequence_; }

 private:
  DecoderResponse message(const char* what, capture::PacketTime ts, TcpReader* reader) {
    if (reader == nullptr) {
      add(std::string(what) + " nil", ts);
      return DecoderResponse::DecoderDone;
    }
    std::string bytes;
    for (auto b = reader->ReadByte(); b.err.IsNil(); b = reader->ReadByte()) bytes.push_back(static_cast<char>(b.value));
    add(std::string(what) + " " + bytes, ts);
    return script_(what[1] == 'e', bytes);
  }
  void add(std::string text, capture::PacketTime ts) {
    log_->Add(Call{id_, std::move(text), ts, std::this_thread::get_id()});
  }

  const char id_;
  std::shared_ptr<CallLog> log_;
  Script script_;
  const bool tracksSequence_;
};

// Handlers named 'a', 'b', ... in the order the sniffer asks for them.
inline TcpConnectionHandlerFactory RecordingFactory(std::shared_ptr<CallLog> log, Script script,
                                                    bool tracksSequence = false) {
  auto next = std::make_shared<std::atomic<char>>('a');
  return [log, script, next, tracksSequence]() -> std::unique_ptr<TcpConnectionHandler> {
    return std::make_unique<RecordingHandler>(next->fetch_add(1), log, script, tracksSequence);
  };
}

// ---- Segments and captures.

// The server is 10.0.0.5:9200 (IPv6: [2001:db8::5]:9200); client n is 10.0.0.9:(40000 + n)
// ([2001:db8::9]:(40000 + n)).
inline constexpr const char* kServerIp = "10.0.0.5";
inline constexpr const char* kClientIp = "10.0.0.9";
inline constexpr const char* kServerIp6 = "2001:db8::5";
inline constexpr const char* kClientIp6 = "2001:db8::9";
inline constexpr std::uint16_t kServerPort = 9200;

// One segment: 'c' client to server, 's' server to client; flags as letters (S A F R P).
struct Seg {
  char dir;
  std::string flags;
  std::uint32_t seq;
  std::uint32_t ack;
  std::string payload;
  int client = 0;
  bool v6 = false;
};

// Segment i of a capture is stamped kBase + i milliseconds.
inline const capture::PacketTime kBase = capture::PacketTime(std::chrono::seconds(1700000000));
inline capture::PacketTime SegTime(int i) { return kBase + std::chrono::milliseconds(i); }

inline std::uint16_t FlagBits(std::string_view letters) {
  std::uint16_t f = 0;
  for (char c : letters) {
    switch (c) {
      case 'F': f |= capture::kTcpFin; break;
      case 'S': f |= capture::kTcpSyn; break;
      case 'R': f |= capture::kTcpRst; break;
      case 'P': f |= capture::kTcpPsh; break;
      case 'A': f |= capture::kTcpAck; break;
      default: ADD_FAILURE() << "unknown flag " << c;
    }
  }
  return f;
}

inline std::vector<std::uint8_t> Frame(const Seg& s) {
  capture::FrameBuilder b;
  const std::uint16_t client_port = static_cast<std::uint16_t>(40000 + s.client);
  const char* client = s.v6 ? kClientIp6 : kClientIp;
  const char* server = s.v6 ? kServerIp6 : kServerIp;
  if (s.dir == 'c') {
    (s.v6 ? b.Ipv6(client, server) : b.Ipv4(client, server)).Tcp(client_port, kServerPort);
  } else {
    (s.v6 ? b.Ipv6(server, client) : b.Ipv4(server, client)).Tcp(kServerPort, client_port);
  }
  b.Seq(s.seq).Ack(s.ack).Flags(FlagBits(s.flags)).Payload(s.payload);
  return b.Build();
}

// The segment as the decoder makes it, saved, stamped like segment i of a capture.
inline capture::TcpPacket Packet(const Seg& s, int i = 0) {
  std::vector<std::uint8_t> frame = Frame(s);
  pcap_pkthdr h{};
  h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
  auto since = SegTime(i).time_since_epoch();
  h.ts.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  h.ts.tv_usec = static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count() % 1000000);
  capture::TcpPacket p;
  EXPECT_EQ(capture::NewPacketAllocless(h, frame.data(), capture::kLinkTypeEthernet, p), capture::PktDecodeStatus::kOk);
  p.Save();
  return p;
}

// A fresh path in the test's temporary directory.
inline std::string TempPath(const std::string& name) {
  static std::atomic<int> n{0};
  return (std::filesystem::path(::testing::TempDir()) /
          ("tcp_" + std::to_string(getpid()) + "_" + std::to_string(n++) + "_" + name))
      .string();
}

// Writes the segments as an Ethernet capture file, segment i at SegTime(i).
inline std::string WriteCapture(const std::vector<Seg>& segs, const std::string& name = "cap.pcap") {
  std::string path = TempPath(name);
  capture::PcapWriter w(path, capture::kLinkTypeEthernet);
  EXPECT_TRUE(w.Status().IsNil()) << w.Status().Message();
  for (std::size_t i = 0; i < segs.size(); ++i) {
    Error err = w.Write(Frame(segs[i]), SegTime(static_cast<int>(i)));
    EXPECT_TRUE(err.IsNil()) << err.Message();
  }
  EXPECT_TRUE(w.Close().IsNil());
  return path;
}

// The capture file as a libpcap packet source.
inline std::unique_ptr<capture::TcpPacketGenerator> OpenCapture(const std::string& path) {
  auto h = capture::Pcap::OpenOffline(path);
  EXPECT_TRUE(h.err.IsNil()) << h.err.Message();
  return std::make_unique<capture::LibpcapTcpPacketGenerator>(std::move(h.value));
}

// ---- A sniffer over a capture file.

struct SnifferRun {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::vector<ConnectionState> events;
};

struct RunOptions {
  CapSyncMode mode = CapSyncMode::Sync;
  int maxConn = 100;
  std::vector<TcpAddr> bindings = {*TcpAddr::FromText(kServerIp, kServerPort)};
  bool tracksSequence = false;  // the handlers follow sequence numbers themselves
};

// Runs a sniffer over a capture of `segs` on the calling thread. Async tasks run on their own
// workers with a clock that never moves, so no stall timer fires.
inline SnifferRun RunCaptureFile(const std::vector<Seg>& segs, Script script, const RunOptions& o = {}) {
  static std::atomic<int> n{0};
  static FakeClock clock;
  static auto pool = std::make_shared<WorkerPool>(2, "test-tasks");
  SnifferRun r;
  auto events = MakeChan<ConnectionState>(10000);
  auto sniffer = TcpConnectionSniffer::New("capture-" + std::to_string(n++), OpenCapture(WriteCapture(segs)),
                                           o.bindings,
                                           RecordingFactory(r.log, std::move(script), o.tracksSequence), true);
  sniffer->SetSyncMode(o.mode);
  sniffer->SetConnectionEvent(events);
  sniffer->SetTaskRuntime(pool, clock);
  sniffer->Run(o.maxConn);
  EXPECT_EQ(sniffer->ActiveAsyncConns(), 0);
  while (auto e = events->TryRecv()) r.events.push_back(*e);
  return r;
}

// ---- A packet source fed by the test.

// Records come from a hand-off queue. Closing the queue ends the loop; BreakLoop ends it too.
class ChanSource final : public capture::TcpPacketGenerator {
 public:
  // How many records the consumer has finished.
  class Progress {
   public:
    void Add() {
      {
        std::lock_guard lock(mu_);
        ++done_;
      }
      cv_.notify_all();
    }
    void WaitFor(int n) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return done_ >= n; });
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    int done_ = 0;
  };

  ChanSource() : packets_(MakeChan<capture::TcpPacket>(0)), stop_(MakeSignal()) {}

  std::shared_ptr<Chan<capture::TcpPacket>> Packets() const { return packets_; }
  std::shared_ptr<std::atomic<int>> Breaks() const { return breaks_; }
  std::shared_ptr<Progress> Processed() const { return progress_; }

  Error BreakLoop() override {
    if (closed_) return Error::New("source closed");
    ++*breaks_;
    stop_->CloseOnce();
    return {};
  }
  void Close() override { closed_ = true; }
  int Datalink() override { return capture::kLinkTypeEthernet; }
  Result<capture::TcpPacket> GetPacket() override { return {{}, EndOfInput()}; }
  Result<capture::Stat> GetStats() override {
    capture::Stat s;
    s.Captured = static_cast<std::uint32_t>(captured_.load());
    return {s, {}};
  }
  void LoopWithCallback(int count, capture::PacketConsumer consumer) override {
    LoopWithCallbackAllocless(count, std::move(consumer));
  }
  void LoopWithCallbackAllocless(int, capture::PacketConsumer consumer) override {
    for (;;) {
      std::optional<capture::TcpPacket> pkt;
      bool ended = false;
      Select().Recv(*packets_, [&](std::optional<capture::TcpPacket> p) {
        pkt = std::move(p);
        ended = !pkt;
      }).OnSignal(*stop_, [&] { ended = true; }).Run();
      if (ended) return;
      ++captured_;
      bool stop = consumer(*pkt);
      progress_->Add();
      if (stop) return;
    }
  }
  Result<std::uint32_t> Setfilter(const std::string&) override { return {0, {}}; }

 private:
  std::shared_ptr<Chan<capture::TcpPacket>> packets_;
  std::shared_ptr<Signal> stop_;
  std::shared_ptr<std::atomic<int>> breaks_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
  std::atomic<bool> closed_{false};
  std::atomic<int> captured_{0};
};

// ---- Log lines.

using qv::testing::LogCapture;

}  // namespace qv::tcp::testing
