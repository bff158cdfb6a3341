#pragma once
// `Pcap`: the program's own thin handle over libpcap. It opens a live capture (create, configure,
// activate), a capture file by name, or an open descriptor or pipe carrying a capture stream; installs
// compiled filters; runs libpcap's capture loop, decoding every frame into a `TcpPacket` before calling
// the consumer; counts frames and decode failures; and lists the capture interfaces.
//
// Threads: one task owns the handle and runs the loops, `NextEx2` and the setters. `BreakLoop` and
// `Getstats` may be called from any task while the loop runs; the frame counters are atomic. `Close`,
// `BreakLoop` and `Getstats` are serialised by the handle's lock, so a late `BreakLoop` or `Getstats` on
// a closed handle fails instead of touching freed memory. Do not `Close` while a loop runs.

#include <pcap/pcap.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "capture/stat.h"
#include "capture/tcp_packet.h"

namespace qv::capture {

// Interface flag bits.
inline constexpr std::uint32_t kInterfaceUp = 1;
inline constexpr std::uint32_t kInterfaceLoopback = 4;

// One capture interface that has at least one IPv4 or IPv6 address.
struct Interface {
  std::string Name;
  std::string Description;                           // empty when libpcap has none
  std::array<std::uint8_t, 6> HardwareAddr{};        // 02:00:4c:4f:4f:50 for loopback, else all ff
  std::vector<std::vector<std::uint8_t>> Addresses;  // each 4 or 16 bytes, network order
  std::uint32_t Flags = 0;                           // kInterfaceUp, kInterfaceLoopback
};

// Converts libpcap's interface list, in its order: stops at the first entry without a name, keeps only
// entries with at least one IPv4 or IPv6 address (other address families are skipped).
std::vector<Interface> ConvertPcapInterfaces(const pcap_if_t* list);

// Called once per decoded frame on the loop's thread. Returning true asks the loop to stop.
// In the allocation-free loop the record and its payload are reused for the next frame: the consumer
// must not keep them (copy and `Save` instead). In the allocating loop the record is fresh and saved,
// so the consumer may keep it (move from it).
using PacketConsumer = std::function<bool(TcpPacket& packet)>;

// The same consumer as an object: the capture loop reaches it through one virtual call per frame, where
// a PacketConsumer costs the std::function's call and then the wrapped callable's.
class PacketSink {
 public:
  // As PacketConsumer: returning true asks the loop to stop.
  virtual bool OnPacket(TcpPacket& packet) = 0;

 protected:
  ~PacketSink() = default;
};

class Pcap {
 public:
  // The stdio buffer an offline handle's stream reads into (page-aligned, see pcap.cc).
  struct ReadBufferDelete {
    void operator()(char* p) const;
  };
  using ReadBuffer = std::unique_ptr<char[], ReadBufferDelete>;

  // A live handle for `device` (not yet activated). When libpcap refuses, the handle is still
  // returned, without a libpcap handle, together with libpcap's message.
  static Result<std::unique_ptr<Pcap>> Create(const std::string& device);

  // With a non-empty `path`, a handle opened on that capture file by `OpenFile` (returned together
  // with its error). With an empty `path`, reads the capture stream from the open descriptor `fd` (a
  // file or a pipe; switched to blocking mode); the handle reads from its own duplicate, the caller
  // keeps and closes `fd`. On failure there is no handle.
  static Result<std::unique_ptr<Pcap>> OpenOffline(const std::string& path, int fd = -1);

  // Use Create or OpenOffline; the key keeps construction inside the class.
  class Key {
    friend class Pcap;
    Key() = default;
  };
  explicit Pcap(Key) {}
  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  // Setters of a live handle before `Activate`; the value is stored only on success. A libpcap
  // failure gives "(errnum=N)".
  Error SetSnaplen(int snaplen);
  Error SetPromisc(bool on);
  Error SetTimeout(int milliseconds);
  Error SetBufferSize(int bytes);  // negative: "negative buffer size"; the size is not stored
  // Any result other than 0 (warnings included) is a failure. Then reads the link type.
  Error Activate();

  // (Re)opens `FileName()`; reads the snapshot length and link type.
  Error OpenFile();

  // Releases the libpcap handle; a second call does nothing.
  void Close();

  // The link type libpcap reported at the open or activation; -1 before one succeeded.
  int Datalink() const;
  // The last libpcap error on the handle.
  Error GetErr() const;

  // Compiles (optimised, netmask unknown) and installs `expression`; returns the program's
  // instruction count. On success the expression is appended to `Filters()`.
  Result<std::uint32_t> Setfilter(const std::string& expression);

  // Run libpcap's loop for `count` frames (0 or below: until the end of the input or a break) on the
  // calling thread, calling `consumer` for every frame that decodes. The allocation-free loop reuses
  // one record; the allocating one gives a fresh, saved record per frame. A libpcap failure is logged
  // (WARN "pcap_loop failure: ...") and the loop returns normally.
  void LoopWithCallback(int count, PacketConsumer consumer);
  void LoopWithCallbackAllocless(int count, PacketConsumer consumer);
  // The allocation-free loop with a sink in place of a consumer; `sink` must outlive the loop.
  void LoopWithSinkAllocless(int count, PacketSink& sink);

  // Makes a running loop return soon; never waits for it. Any thread, also the consumer. Fails when
  // the handle is closed.
  Error BreakLoop();

  // One frame, pull style: result 1 with a fresh, saved record; 0 on a read timeout or an undecodable
  // frame (counted as "unknown"); libpcap's -1 (error) or -2 (end of file) otherwise.
  struct Next {
    TcpPacket packet;
    int result = 0;
  };
  Next NextEx2();

  // libpcap's counts with the frame and decode-failure counters. Fails on capture files, whose
  // statistics libpcap does not keep, and on a closed handle.
  Result<Stat> Getstats();

  // The capture interfaces (see ConvertPcapInterfaces); an error when libpcap fails or lists none.
  // Serialised process-wide.
  static Result<std::vector<Interface>> FindAllDevs();
  // The first interface named `name`; the end-of-input error when there is none or the listing failed.
  static Result<Interface> FindOneDev(const std::string& name);

  const std::string& FileName() const { return fileName_; }
  const std::string& Device() const { return device_; }
  const std::vector<std::string>& Filters() const { return filters_; }
  int Snaplen() const { return snaplen_; }
  int Promisc() const { return promisc_; }
  int Timeout() const { return timeout_; }

 private:
  // Takes `p` (and the stdio buffer its stream reads into, which must outlive it) as the handle.
  Error openedWith(pcap_t* p, ReadBuffer readBuffer = nullptr);

  // libpcap frame handlers: the user pointer is the handle; they run on the loop's thread.
  static void callbackLoop(u_char* user, const pcap_pkthdr* header, const u_char* bytes);
  static void callbackLoopAllocless(u_char* user, const pcap_pkthdr* header, const u_char* bytes);
  static void callbackLoopSink(u_char* user, const pcap_pkthdr* header, const u_char* bytes);
  static pcap_handler getCallbackLoop();
  static pcap_handler getCallbackLoopAllocless();
  void goCallbackLoop(const pcap_pkthdr* header, const u_char* bytes);
  void goCallbackLoopAllocless(const pcap_pkthdr* header, const u_char* bytes);
  void runLoop(int count, PacketConsumer consumer, pcap_handler handler);
  void countError(PktDecodeStatus status);

  std::string fileName_;
  std::string device_;
  std::vector<std::string> filters_;
  PacketConsumer loopCallback_;
  PacketSink* loopSink_ = nullptr;  // the sink of the running LoopWithSinkAllocless
  pcap_t* cptr_ = nullptr;          // written under m_; read without it only by the owning task
  ReadBuffer readBuffer_;           // the stream buffer of an offline cptr_; freed after it
  mutable std::mutex m_;
  TcpPacket packet_;  // the record reused by the allocation-free loop
  int datalinkType_ = -1;
  int snaplen_ = 0;
  int promisc_ = 0;
  int timeout_ = 0;
  // Written only by the task reading the handle, read by any: a plain load and store keep the
  // per-frame count free of a locked instruction.
  void countFrame() { pktCnt_.store(pktCnt_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  std::atomic<std::uint32_t> pktCnt_{0};
  std::array<std::atomic<std::uint32_t>, kPktDecodeStatusCount> pktErr_{};
};

}  // namespace qv::capture
