#pragma once
// ConnectionTask: the task of one asynchronous connection. It receives the connection's saved
// segments through a mailbox of capacity 100, runs reassembly and the handler on a worker thread,
// and offers a stalled message to the handler on a doubling timer (0.2 s up to a forced delivery
// 12.6 s after the last segment).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "capture/tcp_packet.h"
#include "tcp/mailbox.h"
#include "tcp/worker_pool.h"

namespace qv::tcp {

class tcpConnection;

// What a connection's task needs from the sniffer that tracks the connection. The task keeps its
// owner alive (shared_ptr) until it has finished. Called from the task's worker thread.
class ConnectionTaskOwner {
 public:
  virtual ~ConnectionTaskOwner() = default;

  virtual std::shared_ptr<WorkerPool> taskPool() = 0;
  virtual Clock& taskClock() = 0;
  virtual const std::string& taskDevice() const = 0;  // prefix of the task's log lines
  // One more / one fewer task running (the sniffer's `activeAsyncConns`).
  virtual void asyncStarted() = 0;
  virtual void asyncEnded() = 0;
  // The handler gave up on the connection: report ConnEncrypted.
  virtual void connectionGaveUp() = 0;
  // The task ends by a panic: take the connection out of the table and the usage list, if it is
  // still there.
  virtual void forgetConnection(const tcpConnection& conn) = 0;
};

// A record of the mailbox: a saved segment, or no segment (the end marker sent by close).
using TaskMessage = std::optional<capture::TcpPacket>;

class ConnectionTask final : public Mailbox<TaskMessage> {
 public:
  static constexpr std::size_t kCapacity = 100;
  static constexpr std::chrono::milliseconds kFirstStall{200};
  static constexpr std::chrono::seconds kForceAfter{5};  // a stall timeout above this forces delivery

  // The task of `conn`; it runs from the first message on. With `stalledSide` (true: request), the
  // connection already holds a partial message of that direction and the stall timer starts now.
  static std::shared_ptr<ConnectionTask> Start(std::shared_ptr<tcpConnection> conn,
                                               std::shared_ptr<ConnectionTaskOwner> owner,
                                               std::optional<bool> stalledSide = std::nullopt);

  // Use Start. Public for std::make_shared only.
  ConnectionTask(std::shared_ptr<tcpConnection> conn, std::shared_ptr<ConnectionTaskOwner> owner);
  ~ConnectionTask() override;

 private:
  void Receive(TaskMessage& msg) override;
  void Woken() override;

  // A segment reached the connection; the stall timeout follows the answer.
  void onSegment(const capture::TcpPacket& pkt);
  // The stall timeout expired.
  void onStall();
  void giveUp();
  // (Re)arms the stall timer for timeout_, or stops it when timeout_ is 0.
  void arm();
  // The exit steps; `panic` is the panic text when the task ends by one.
  void finish(const std::string* panic);

  // Everything below belongs to the task: touched only from Receive and Woken.
  std::shared_ptr<tcpConnection> conn_;         // reset when the task has finished
  std::shared_ptr<ConnectionTaskOwner> owner_;  // reset when the task has finished
  Clock* clock_;
  std::unique_ptr<Timer> timer_;         // created on first use
  Clock::MonoTime deadline_{};           // when the armed timeout is due
  std::chrono::nanoseconds timeout_{0};  // the stall timeout; 0: none
  bool grown_ = false;                   // more segments arrived on the stalled side
  bool side_is_request_ = false;         // direction of the pending data
  bool given_up_ = false;
  bool finished_ = false;
  bool arm_pending_ = false;  // the stall timer of Start is armed at the first wake
};

}  // namespace qv::tcp
