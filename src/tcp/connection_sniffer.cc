#include "tcp/connection_sniffer.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/futex_mutex.h"
#include "base/panic_text.h"
#include "log/log.h"

namespace qv::tcp {

namespace {

// The sniffer lock and what it guards besides the sniffers' own tables. Taken for every captured
// frame, so its uncontended path must be cheap.
FutexMutex& snifferMutex() {
  static FutexMutex mu;
  return mu;
}
std::map<std::string, TcpConnectionSniffer*>& registry() {  // running sniffers by device
  static std::map<std::string, TcpConnectionSniffer*> r;
  return r;
}
std::uint64_t g_request_bytes = 0;   // guarded by the sniffer lock
std::uint64_t g_response_bytes = 0;  // guarded by the sniffer lock
std::atomic<bool> g_request_seen{false};
std::atomic<bool> g_response_seen{false};

constexpr auto kAsyncDrainLimit = std::chrono::seconds(5);

}  // namespace

std::shared_ptr<TcpConnectionSniffer> TcpConnectionSniffer::New(
    std::string device, std::unique_ptr<capture::TcpPacketGenerator> handle, std::vector<TcpAddr> bindings,
    TcpConnectionHandlerFactory handlerFactory, bool supportIPv6) {
  return std::make_shared<TcpConnectionSniffer>(std::move(device), std::move(handle), std::move(bindings),
                                                std::move(handlerFactory), supportIPv6);
}

TcpConnectionSniffer::TcpConnectionSniffer(std::string device,
                                           std::unique_ptr<capture::TcpPacketGenerator> handle,
                                           std::vector<TcpAddr> bindings,
                                           TcpConnectionHandlerFactory handlerFactory, bool supportIPv6)
    : handlerFactory_(std::move(handlerFactory)),
      handle_(std::move(handle)),
      bindings_(std::move(bindings)),
      device_(std::move(device)),
      supportIPv6_(supportIPv6),
      clock_(&Clock::Real()) {}

TcpConnectionSniffer::~TcpConnectionSniffer() = default;

void TcpConnectionSniffer::Run(int maxConn) {
  std::exception_ptr panic;
  try {
    runLoop(maxConn);
  } catch (...) {
    panic = std::current_exception();
  }
  exitSteps(panic);
}

void TcpConnectionSniffer::runLoop(int maxConn) {
  auto list = std::make_unique<u64dllist>(maxConn > 0 ? static_cast<std::uint32_t>(maxConn) : 0);

  servers_.clear();
  for (const TcpAddr& b : bindings_) servers_.push_back(ServerKey(b));
  std::sort(servers_.begin(), servers_.end());

  {
    std::lock_guard lock(snifferMutex());
    idleConnByUsage_ = std::move(list);
    connections_ = connectionTable(static_cast<std::size_t>(std::max(maxConn, 0)));
    registry()[device_] = this;
  }

  if (enterNetNamespace_) {
    if (auto leave = enterNetNamespace_()) leave();
  }

  // An exception must not unwind through libpcap's C frames: the consumer parks it and stops the
  // loop, and it continues from here.
  handle_->LoopWithSinkAllocless(0, *this);
  if (loopPanic_) std::rethrow_exception(std::exchange(loopPanic_, nullptr));

  closeAll();

  waitForTasks();
  if (int active = activeAsyncConns_.load(); active > 0) {
    QV_WARNF("[%s] TCP sniffer: exiting with %d async conns still active", device_, active);
  } else {
    QV_DEBUGF("[%s] TCP sniffer: exiting", device_);
  }
  std::lock_guard lock(snifferMutex());
  connections_.clear();
  idleConnByUsage_.reset();
}

void TcpConnectionSniffer::closeAll() {
  std::vector<std::shared_ptr<tcpConnection>> open;
  {
    std::lock_guard lock(snifferMutex());
    handlerFactory_ = nullptr;
    open.reserve(connections_.size());
    connections_.forEach([&](const std::shared_ptr<tcpConnection>& conn) { open.push_back(conn); });
  }
  for (auto& conn : open) {
    conn->close();
    if (conn->halfClosed) sendEvent(ConnectionState::ConnCloseFin);  // its FIN was not counted yet
  }
}

void TcpConnectionSniffer::exitSteps(std::exception_ptr panic) noexcept {
  try {
    if (panic) {
      QV_WARNLN("TCP sniffer exiting with panic:", device_, PanicValue(panic), StackTraceText());
      // The loop did not drain: the tasks of async connections still need their end marker, or they
      // would wait forever and keep this sniffer alive.
      closeAll();
      std::lock_guard lock(snifferMutex());
      connections_.clear();
      idleConnByUsage_.reset();
    }
    std::shared_ptr<Signal> exited;
    {
      std::lock_guard lock(snifferMutex());
      auto it = registry().find(device_);
      if (it != registry().end() && it->second == this) registry().erase(it);
      if (handle_) {
        handle_->Close();
        handle_.reset();
      }
      exited = std::move(exitedCh_);
    }
    if (exited) exited->CloseOnce();
    nukeAllSniffers();
  } catch (...) {
    // Ending a sniffer must always reach its end; nothing here may escape.
  }
}

bool TcpConnectionSniffer::OnPacket(capture::TcpPacket& pkt) {
  if (loopPanic_) return true;  // frames libpcap was already dispatching
  try {
    process(pkt);
    return false;
  } catch (...) {
    loopPanic_ = std::current_exception();
    handle_->BreakLoop();
    return true;
  }
}

void TcpConnectionSniffer::process(capture::TcpPacket& pkt) {
  const tcpConnectionKey dst = DstKey(pkt);
  const bool is_request = isServer(dst);
  pkt.IsRequest = is_request;
  const tcpConnectionKey key = is_request ? SrcKey(pkt) : dst;
  const bool has_payload = !pkt.Payload.empty();
  const bool syn = (pkt.Flags & capture::kTcpSyn) != 0;

  // In sync mode nothing but this thread removes a connection from the table, so a plain pointer
  // outlives the lock; otherwise a connection's task may drop it, and a reference is held instead.
  tcpConnection* conn = nullptr;
  std::shared_ptr<tcpConnection> hold;
  bool created = false;
  bool close_after = false;  // a server FIN with payload: closed once the payload is pushed
  {
    std::unique_lock lock(snifferMutex());
    (is_request ? g_request_bytes : g_response_bytes) += pkt.Payload.size() + pkt.HeaderLen;
    connectionEntry* found = connections_.find(key);

    const bool fin = (pkt.Flags & capture::kTcpFin) != 0;
    const bool rst = (pkt.Flags & capture::kTcpRst) != 0;
    if (fin || rst) {
      if (found == nullptr) return;
      conn = found->conn.get();
      // A FIN's payload is the last message of its side and is pushed first. A client that closes
      // its side while a request is outstanding still gets its answer: the connection stays until
      // the server's FIN. RST ends the connection at once.
      if (!rst && is_request && (has_payload || found->lastOpWasARequest)) {
        conn->halfClosed = true;  // the segment still reaches reassembly, which notes the FIN
      } else if (!rst && !is_request && has_payload) {
        close_after = true;
      } else {
        idleConnByUsage_->Remove(found->usageListNode);
        hold = connections_.erase(key);
        lock.unlock();
        hold->close();
        sendEvent(fin || hold->halfClosed ? ConnectionState::ConnCloseFin : ConnectionState::ConnCloseRst);
        return;
      }
      idleConnByUsage_->MoveToBack(found->usageListNode);
      if (has_payload) found->lastOpWasARequest = is_request;
      if (syncMode_ != CapSyncMode::Sync) hold = found->conn;
    } else if (found != nullptr) {
      if (!has_payload && !syn) {
        // A client waiting for its answer stays warm; acknowledgements after a response do not.
        // Answered from the table entry alone: the connection record is not read.
        if (found->lastOpWasARequest) idleConnByUsage_->MoveToBack(found->usageListNode);
        return;
      }
      conn = found->conn.get();
      idleConnByUsage_->MoveToBack(found->usageListNode);
      if (has_payload) found->lastOpWasARequest = is_request;
      if (syncMode_ != CapSyncMode::Sync) hold = found->conn;
    } else {
      // Only a segment with payload or a SYN opens a connection, and on the server side only a SYN.
      if (!has_payload && !syn) return;
      if (!is_request && !syn) return;
      if (!handlerFactory_) return;
      if (idleConnByUsage_->IsFull()) {
        tcpConnectionKey evicted = idleConnByUsage_->Remove(idleConnByUsage_->Front());
        disposeConnection(lock, evicted, true);
      }
      hold = std::make_shared<tcpConnection>(key, handlerFactory_());
      conn = hold.get();
      connections_.insert(key, connectionEntry{.conn = hold,
                                               .usageListNode = idleConnByUsage_->PushBack(key),
                                               .lastOpWasARequest = has_payload && is_request});
      created = true;
    }
  }

  if (created) {
    if (syncMode_ == CapSyncMode::Async) conn->setAsyncMode(shared_from_this());
    const bool clean_syn = is_request && syn && !(pkt.Flags & capture::kTcpAck) && !has_payload;
    sendEvent(clean_syn ? ConnectionState::ConnOpenSyn : ConnectionState::ConnOpenNoSyn);
  }
  if (has_payload) {
    // Read first: the flags are shared by every capture thread and the watchdog, and a store on
    // every frame would keep their cache line moving.
    std::atomic<bool>& seen = is_request ? g_request_seen : g_response_seen;
    if (!seen.load(std::memory_order_relaxed)) seen.store(true, std::memory_order_relaxed);
  }

  switch (conn->status()) {
    case SyncStatus::Inline: {
      tcpConnection::PushResult r = conn->pushPacket(pkt);
      if (r.stop) {
        if (conn->switchToIgnored()) {
          conn->request.clear();
          conn->response.clear();
        }
        sendEvent(ConnectionState::ConnEncrypted);
      } else if (r.kept && syncMode_ == CapSyncMode::Auto && !close_after) {
        conn->setAsyncMode(shared_from_this(), pkt.IsRequest);
      }
      break;
    }
    case SyncStatus::Async:
      conn->sendToTask(pkt);
      break;
    default:
      break;  // ignored, closing or closed: dropped
  }
  if (close_after) closeAfterFin(*conn);
}

void TcpConnectionSniffer::closeAfterFin(tcpConnection& conn) {
  std::shared_ptr<tcpConnection> closing;
  {
    std::lock_guard lock(snifferMutex());
    // A connection's task that ended by a panic may have taken it out of the table already.
    connectionEntry* found = connections_.find(conn.key);
    if (found == nullptr || found->conn.get() != &conn) return;
    idleConnByUsage_->Remove(found->usageListNode);
    closing = connections_.erase(conn.key);
  }
  closing->close();
  sendEvent(ConnectionState::ConnCloseFin);
}

void TcpConnectionSniffer::disposeConnection(std::unique_lock<FutexMutex>& lock, tcpConnectionKey key,
                                             bool evicted) {
  std::shared_ptr<tcpConnection> conn = connections_.erase(key);
  if (!conn) {
    QV_PRINTLN("disposeConnection failed for key", key);
    return;
  }
  // A handler's work never runs under the sniffer lock.
  lock.unlock();
  conn->close();
  if (conn->halfClosed) {
    sendEvent(ConnectionState::ConnCloseFin);  // the client's FIN ended it; the eviction only finished it
  } else {
    sendEvent(evicted ? ConnectionState::ConnCloseLru : ConnectionState::ConnCloseDecoder);
  }
  lock.lock();
}

void TcpConnectionSniffer::sendEvent(ConnectionState s) {
  if (ConnectionEvent_) ConnectionEvent_->Send(s);
}

void TcpConnectionSniffer::waitForTasks() {
  // Tasks report their end through asyncEnded; the time limit runs on the task clock.
  auto reached = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<TcpConnectionSniffer> self = weak_from_this();
  std::unique_ptr<Timer> timer = clock_->AfterFunc(kAsyncDrainLimit, [self, reached] {
    reached->store(true);
    if (auto sniffer = self.lock()) {
      std::lock_guard lock(sniffer->async_mu_);
      sniffer->async_cv_.notify_all();
    }
  });
  std::unique_lock lock(async_mu_);
  async_cv_.wait(lock, [&] { return activeAsyncConns_.load() <= 0 || reached->load(); });
}

std::shared_ptr<WorkerPool> TcpConnectionSniffer::taskPool() {
  // Only the capture thread starts tasks; a sniffer whose connections all stay inline starts no threads.
  if (!pool_) pool_ = WorkerPool::Shared();
  return pool_;
}

void TcpConnectionSniffer::asyncStarted() { activeAsyncConns_.fetch_add(1); }

void TcpConnectionSniffer::asyncEnded() {
  {
    std::lock_guard lock(async_mu_);
    activeAsyncConns_.fetch_sub(1);
  }
  async_cv_.notify_all();
}

void TcpConnectionSniffer::forgetConnection(const tcpConnection& conn) {
  std::lock_guard lock(snifferMutex());
  connectionEntry* found = connections_.find(conn.key);
  if (found == nullptr || found->conn.get() != &conn) return;
  if (idleConnByUsage_) idleConnByUsage_->Remove(found->usageListNode);
  connections_.erase(conn.key);
}

Result<capture::Stat> TcpConnectionSniffer::GetPacketStats() {
  std::lock_guard lock(snifferMutex());
  auto it = registry().find(device_);
  if (it == registry().end() || it->second != this || !handle_) return {capture::Stat{}, EndOfInput()};
  Result<capture::Stat> r = handle_->GetStats();
  if (r.ok()) r.value.ConnTracked = static_cast<std::uint32_t>(connections_.size());
  return r;
}

GlobalStats GetGlobalStats() {
  std::lock_guard lock(snifferMutex());
  return GlobalStats{g_request_bytes, g_response_bytes};
}

void nukeAllSniffers() {
  std::lock_guard lock(snifferMutex());
  for (auto& [device, sniffer] : registry()) {
    if (sniffer->handle_) sniffer->handle_->BreakLoop();  // a closed source fails; the others go on
  }
}

bool consumeTrafficSeen() {
  if (!g_response_seen.exchange(false)) return false;
  return g_request_seen.exchange(false);
}

}  // namespace qv::tcp
