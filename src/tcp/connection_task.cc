#include "tcp/connection_task.h"

#include "base/panic.h"
#include "base/panic_text.h"
#include "log/log.h"
#include "tcp/reassembly.h"

namespace qv::tcp {

std::shared_ptr<ConnectionTask> ConnectionTask::Start(std::shared_ptr<tcpConnection> conn,
                                                      std::shared_ptr<ConnectionTaskOwner> owner,
                                                      std::optional<bool> stalledSide) {
  auto task = std::make_shared<ConnectionTask>(std::move(conn), std::move(owner));
  if (stalledSide) {
    // The timer is armed on the task's own thread, where every later change of it happens; a
    // segment that arrives first arms it itself.
    task->timeout_ = kFirstStall;
    task->side_is_request_ = *stalledSide;
    task->arm_pending_ = true;
    task->Wake();
  }
  return task;
}

ConnectionTask::ConnectionTask(std::shared_ptr<tcpConnection> conn,
                               std::shared_ptr<ConnectionTaskOwner> owner)
    : Mailbox(owner->taskPool(), kCapacity),
      conn_(std::move(conn)),
      owner_(std::move(owner)),
      clock_(&owner_->taskClock()) {}

ConnectionTask::~ConnectionTask() = default;

void ConnectionTask::Receive(TaskMessage& msg) {
  if (finished_) return;
  try {
    if (!msg) {
      finish(nullptr);
      return;
    }
    onSegment(*msg);
  } catch (...) {
    std::string value = PanicValue(std::current_exception());
    finish(&value);
  }
}

void ConnectionTask::Woken() {
  if (finished_ || timeout_.count() == 0) return;
  if (arm_pending_) {
    arm();
    return;
  }
  // A firing that raced with a re-arm belongs to an older deadline: the timer is pending again.
  if (clock_->Monotonic() < deadline_) return;
  try {
    onStall();
  } catch (...) {
    std::string value = PanicValue(std::current_exception());
    finish(&value);
  }
}

void ConnectionTask::onSegment(const capture::TcpPacket& pkt) {
  if (given_up_) return;
  tcpConnection::PushResult r = conn_->pushPacket(pkt);
  if (r.stop) {
    giveUp();
    timeout_ = std::chrono::nanoseconds(0);
  } else if (r.kept) {
    if (timeout_.count() == 0 || pkt.IsRequest != side_is_request_) {
      timeout_ = kFirstStall;
      grown_ = false;
      side_is_request_ = pkt.IsRequest;
    } else {
      grown_ = true;  // the stalled message grew; the timeout keeps its value
    }
  } else {
    timeout_ = std::chrono::nanoseconds(0);
  }
  arm();
}

void ConnectionTask::onStall() {
  if (!grown_ && timeout_ <= kForceAfter) {
    timeout_ *= 2;
    arm();
    return;
  }
  switch (conn_->_sendPartialPayload(!side_is_request_, timeout_ > kForceAfter, true)) {
    case partialSendStatus::partialFail:
      timeout_ *= 2;
      break;
    case partialSendStatus::partialSent:
      timeout_ = kFirstStall;
      break;
    case partialSendStatus::partialEmpty:
      timeout_ = std::chrono::nanoseconds(0);
      break;
    default:
      ThrowPanic("sendPartialPayload unknown res");
  }
  grown_ = false;
  arm();
}

void ConnectionTask::giveUp() {
  given_up_ = true;
  if (conn_->switchToIgnored()) {
    conn_->request.clear();
    conn_->response.clear();
  }
  owner_->connectionGaveUp();
}

void ConnectionTask::arm() {
  arm_pending_ = false;
  if (timeout_.count() == 0) {
    if (timer_) timer_->Stop();
    return;
  }
  deadline_ = clock_->Monotonic() + timeout_;
  if (timer_) {
    timer_->Reset(timeout_);
  } else {
    // The timer outlives nothing it points to: a firing after the task is gone finds no mailbox.
    std::weak_ptr<Mailbox<TaskMessage>> self = weak_from_this();
    timer_ = clock_->AfterFunc(timeout_, [self] {
      if (auto mailbox = self.lock()) mailbox->Wake();
    });
  }
}

void ConnectionTask::finish(const std::string* panic) {
  finished_ = true;
  if (panic) {
    QV_WARNLN("Recovered from panic:", owner_->taskDevice(), *panic, StackTraceText());
    owner_->forgetConnection(*conn_);
  }
  try {
    if (!given_up_) conn_->pushFIN(true, false);
    conn_->handler->OnClear();
    conn_->processingResponse = false;
  } catch (...) {
    // The connection is finished below whatever its handler does now.
  }
  Close();
  // Released here, before the owner hears of the end: the task object itself may outlive its clock.
  timer_.reset();
  conn_->handler.reset();
  conn_->request.clear();
  conn_->response.clear();
  owner_->asyncEnded();
  conn_->syncStatus.store(static_cast<std::uint32_t>(SyncStatus::Closed), std::memory_order_release);
  conn_.reset();
  owner_.reset();
}

}  // namespace qv::tcp
