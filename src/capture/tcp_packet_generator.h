#pragma once
// `TcpPacketGenerator`: the packet source a connection sniffer is written against, and
// `LibpcapTcpPacketGenerator`, its implementation over a libpcap handle (`Pcap`).
//
// Threads: the sniffer's capture task runs the loops, `GetPacket`, `Setfilter` and `Close`;
// `BreakLoop` and `GetStats` may come from any task while a loop runs (see pcap.h).

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "capture/pcap.h"
#include "capture/stat.h"
#include "capture/tcp_packet.h"

namespace qv::capture {

class TcpPacketGenerator {
 public:
  virtual ~TcpPacketGenerator() = default;

  // Asks a running capture loop to return; fails when the source is already closed.
  virtual Error BreakLoop() = 0;
  // Releases the source; later calls do nothing.
  virtual void Close() = 0;
  virtual int Datalink() = 0;
  // The next decoded record (owning its payload), or the end-of-input error when the source is done.
  virtual Result<TcpPacket> GetPacket() = 0;
  virtual Result<Stat> GetStats() = 0;
  // Push-style loops over `count` frames (0 or below: until the end or a break); see Pcap.
  virtual void LoopWithCallback(int count, PacketConsumer consumer) = 0;
  virtual void LoopWithCallbackAllocless(int count, PacketConsumer consumer) = 0;
  // The allocation-free loop with a sink (see PacketSink); by default through LoopWithCallbackAllocless.
  virtual void LoopWithSinkAllocless(int count, PacketSink& sink) {
    LoopWithCallbackAllocless(count, [&sink](TcpPacket& packet) { return sink.OnPacket(packet); });
  }
  // Installs a capture filter and returns its instruction count.
  virtual Result<std::uint32_t> Setfilter(const std::string& expression) = 0;
};

// Forwards every operation to the one `Pcap` handle it owns.
class LibpcapTcpPacketGenerator final : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(std::unique_ptr<Pcap> handle) : handle_(std::move(handle)) {}

  Error BreakLoop() override { return handle_->BreakLoop(); }
  void Close() override { handle_->Close(); }
  int Datalink() override { return handle_->Datalink(); }
  // Reads on past read timeouts and undecodable frames; any libpcap end or error is end of input.
  Result<TcpPacket> GetPacket() override;
  Result<Stat> GetStats() override { return handle_->Getstats(); }
  void LoopWithCallback(int count, PacketConsumer consumer) override {
    handle_->LoopWithCallback(count, std::move(consumer));
  }
  void LoopWithCallbackAllocless(int count, PacketConsumer consumer) override {
    handle_->LoopWithCallbackAllocless(count, std::move(consumer));
  }
  void LoopWithSinkAllocless(int count, PacketSink& sink) override {
    handle_->LoopWithSinkAllocless(count, sink);
  }
  Result<std::uint32_t> Setfilter(const std::string& expression) override {
    return handle_->Setfilter(expression);
  }

  Pcap& Handle() { return *handle_; }

 private:
  std::unique_ptr<Pcap> handle_;
};

}  // namespace qv::capture
