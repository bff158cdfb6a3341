#pragma once
// TcpConnectionSniffer: runs the capture loop of one packet source, classifies every segment as a
// request (to a watched server endpoint) or a response, tracks the connections in a bounded table
// kept in least-recently-used order, and passes each segment to its connection's reassembly, inline
// or through the connection's task. Connection openings and closings go out as one-byte codes.
//
// Process-wide, shared by all sniffers: one sniffer lock (guarding the registry, every sniffer's
// table, list and handler factory, and the byte counters), the registry of running sniffers, the
// request/response byte counters and the traffic-seen flags the network watchdog consumes.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/futex_mutex.h"
#include "base/signal.h"
#include "base/u64dllist.h"
#include "capture/stat.h"
#include "capture/tcp_packet.h"
#include "capture/tcp_packet_generator.h"
#include "tcp/connection_state.h"
#include "tcp/connection_table.h"
#include "tcp/connection_task.h"
#include "tcp/endpoint_key.h"
#include "tcp/handler.h"
#include "tcp/reassembly.h"
#include "tcp/tcp_addr.h"
#include "tcp/worker_pool.h"

namespace qv::tcp {

class TcpConnectionSniffer final : public ConnectionTaskOwner,
                                   private capture::PacketSink,
                                   public std::enable_shared_from_this<TcpConnectionSniffer> {
 public:
  // A sniffer over `handle` watching the server endpoints `bindings`. `device` names it in the
  // registry and in log lines. Made by the sniffer constructors (live device, capture file,
  // companion); the capture mode, the event queue and the exit signal are set before Run.
  static std::shared_ptr<TcpConnectionSniffer> New(std::string device,
                                                   std::unique_ptr<capture::TcpPacketGenerator> handle,
                                                   std::vector<TcpAddr> bindings,
                                                   TcpConnectionHandlerFactory handlerFactory,
                                                   bool supportIPv6);

  // Set before Run (not synchronised with it).
  void SetSyncMode(CapSyncMode mode) { syncMode_ = mode; }
  // Connection events; each send waits while the queue is full. Absent: no events.
  void SetConnectionEvent(std::shared_ptr<Chan<ConnectionState>> events) {
    ConnectionEvent_ = std::move(events);
  }
  // Closed when Run ends (the companion-fed sniffer).
  void SetExitedCh(std::shared_ptr<Signal> exited) { exitedCh_ = std::move(exited); }
  // Puts the capture thread into the joined network name space and returns the action that leaves
  // it (the name-space seam of the bindings code). Run enters and leaves at once at its start.
  void SetNetNamespace(std::function<std::function<void()>()> enter) {
    enterNetNamespace_ = std::move(enter);
  }
  // The workers and the clock of async connections' tasks (default: the shared pool, taken when the
  // first connection goes async, and real time).
  void SetTaskRuntime(std::shared_ptr<WorkerPool> pool, Clock& clock) {
    pool_ = std::move(pool);
    clock_ = &clock;
  }

  const std::string& Device() const { return device_; }
  CapSyncMode SyncMode() const { return syncMode_; }
  bool SupportIPv6() const { return supportIPv6_; }
  const std::vector<TcpAddr>& Bindings() const { return bindings_; }

  // Runs the capture loop until the source ends or its loop is broken, then closes every connection
  // (waiting up to 5 s for async ones), unregisters the sniffer, closes the source and stops every
  // other sniffer. A panic inside (a handler's included) ends the sniffer the same way and is not
  // rethrown. A sniffer runs once. `maxConn` (above 0) bounds the table.
  void Run(int maxConn);

  // The source's statistics with ConnTracked filled in, while Run is active; afterwards (or before)
  // no record and EndOfInput(). Any thread.
  Result<capture::Stat> GetPacketStats();

  // Async connections whose task has not finished. Any thread.
  int ActiveAsyncConns() const { return activeAsyncConns_.load(); }

  // ConnectionTaskOwner, for the tasks of async connections.
  std::shared_ptr<WorkerPool> taskPool() override;
  Clock& taskClock() override { return *clock_; }
  const std::string& taskDevice() const override { return device_; }
  void asyncStarted() override;
  void asyncEnded() override;
  void connectionGaveUp() override { sendEvent(ConnectionState::ConnEncrypted); }
  void forgetConnection(const tcpConnection& conn) override;

  // Use New. Public for std::make_shared only.
  TcpConnectionSniffer(std::string device, std::unique_ptr<capture::TcpPacketGenerator> handle,
                       std::vector<TcpAddr> bindings, TcpConnectionHandlerFactory handlerFactory,
                       bool supportIPv6);
  ~TcpConnectionSniffer() override;

 private:
  friend void nukeAllSniffers();

  // The loop and the draining of Run (steps that a panic skips).
  void runLoop(int maxConn);
  // The exit steps, whatever ended Run.
  void exitSteps(std::exception_ptr panic) noexcept;
  // Closes every tracked connection without the lock (the table keeps them until Run drops it), and
  // forgets the handler factory.
  void closeAll();
  // Waits until no async connection's task runs, at most 5 s (task clock).
  void waitForTasks();
  // The per-segment procedure, on the capture thread (the capture loop's sink).
  bool OnPacket(capture::TcpPacket& pkt) override;
  void process(capture::TcpPacket& pkt);
  // Takes a connection whose server FIN carried payload out of the table, once that payload was
  // pushed, closes it and sends ConnCloseFin.
  void closeAfterFin(tcpConnection& conn);
  // Removes the connection of `key` from the table and closes it with the lock released; its list
  // node must already be gone. Sends ConnCloseLru (evicted) or ConnCloseDecoder.
  void disposeConnection(std::unique_lock<FutexMutex>& lock, tcpConnectionKey key, bool evicted);
  void sendEvent(ConnectionState s);

  // Guarded by the sniffer lock.
  connectionTable connections_;
  std::unique_ptr<u64dllist> idleConnByUsage_;
  TcpConnectionHandlerFactory handlerFactory_;
  std::unique_ptr<capture::TcpPacketGenerator> handle_;
  std::shared_ptr<Signal> exitedCh_;

  std::atomic<int> activeAsyncConns_{0};
  std::mutex async_mu_;               // orders activeAsyncConns_ decrements with async_cv_ waits
  std::condition_variable async_cv_;  // activeAsyncConns_ went down, or the wait's limit passed

  // Fixed before Run.
  const std::vector<TcpAddr> bindings_;
  const std::string device_;
  std::shared_ptr<Chan<ConnectionState>> ConnectionEvent_;
  const bool supportIPv6_;
  CapSyncMode syncMode_ = CapSyncMode::Sync;
  std::function<std::function<void()>()> enterNetNamespace_;
  std::shared_ptr<WorkerPool> pool_;
  Clock* clock_;

  // Capture thread only.
  std::vector<tcpConnectionKey> servers_;  // sorted server keys
  // Whether `key` is a server key. Most agents watch a binding or two: a short scan costs a few
  // instructions per frame where the general search costs a loop.
  bool isServer(tcpConnectionKey key) const {
    if (servers_.size() <= 4) return std::find(servers_.begin(), servers_.end(), key) != servers_.end();
    return std::binary_search(servers_.begin(), servers_.end(), key);
  }
  std::exception_ptr loopPanic_;  // a panic caught in the consumer, rethrown after the loop
};

// The request-byte and response-byte totals (payload plus headers) of all sniffers since start.
struct GlobalStats {
  std::uint64_t requestBytes = 0;
  std::uint64_t responseBytes = 0;
};
GlobalStats GetGlobalStats();

// Asks the packet source of every running sniffer to break its loop; a source that fails (already
// closed) does not stop the others. Any thread.
void nukeAllSniffers();

// Network watchdog's traffic test: true when both a response and a request with payload were seen
// since the last call; consumes the response-seen flag, and the request-seen flag when the response
// one was set.
bool consumeTrafficSeen();

}  // namespace qv::tcp
