/*
 * Tests Mailbox<int>, which queues messages up to a capacity and has a WorkerPool deliver them
 * through Receive and Woken. A Recorder subclass logs each delivery and flags any two deliveries
 * of one box that overlap. The threaded-pool tests check serial, in-order delivery, blocking Send
 * on a full box, and a gate that holds a delivery in progress. A pool of zero threads runs nothing
 * until RunPending, so the timing-sensitive tests can check exact order. The last tests cover jobs
 * posting jobs and a job destroying its own pool.
 */
#include "tcp/mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"

namespace qv::tcp {
namespace {

// Records what it receives; checks that no two deliveries of one mailbox overlap.
class Recorder final : public Mailbox<int> {
 public:
  Recorder(std::shared_ptr<WorkerPool> pool, std::size_t capacity) : Mailbox(std::move(pool), capacity) {}

  // The checks below read done, got and overlapped only after delivery of -1 or RunPending has
  // finished.
  std::vector<std::string> got;  // written only by deliveries, which never overlap
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::shared_ptr<Signal> gate;  // when set, each delivery waits for it
  std::shared_ptr<Signal> done = MakeSignal();  // closed on receiving -1

 private:
  // The gate lets a test keep one message in delivery, already out of the queue, while it fills
  // the mailbox.
  void Receive(int& msg) override {
    enter();
    if (gate) gate->Wait();
    got.push_back(std::to_string(msg));
    --inside;
    if (msg == -1) done->Close();
  }
  void Woken() override {
    enter();
    got.push_back("woken");
    --inside;
  }
  void enter() {
    // inside counts deliveries under way; reaching anything but 1 on entry means two deliveries of
    // this box ran at once.
    if (++inside != 1) overlapped = true;
  }
};

// Three boxes of capacity 100 share four workers. Each producer's 2000 sends must succeed,
// blocking while the box is full. The -1 sentinel then marks the end, and the test waits for it on
// each box before checking the contents.
TEST(Mailbox, EachMailboxIsSerialAndInOrderOnAThreadedPool) {
  auto pool = std::make_shared<WorkerPool>(4, "mbx");
  std::vector<std::shared_ptr<Recorder>> boxes;
  for (int i = 0; i < 3; ++i) boxes.push_back(std::make_shared<Recorder>(pool, 100));
  constexpr int kMessages = 2000;
  std::vector<std::thread> producers;
  for (auto& box : boxes) {
    producers.emplace_back([box] {
      for (int m = 0; m < kMessages; ++m) ASSERT_TRUE(box->Send(m));
    });
  }
  for (auto& t : producers) t.join();
  for (auto& box : boxes) {
    box->Send(-1);
    box->done->Wait();
  }
  std::vector<std::string> want;
  for (int m = 0; m < kMessages; ++m) want.push_back(std::to_string(m));
  want.push_back("-1");
  for (auto& box : boxes) {
    EXPECT_FALSE(box->overlapped);
    EXPECT_EQ(box->got, want);
  }
}

TEST(Mailbox, WakeComesAfterTheQueuedMessages) {
  auto pool = std::make_shared<WorkerPool>(0, "manual");
  auto box = std::make_shared<Recorder>(pool, 10);
  box->Send(1);
  // With no worker threads nothing is delivered until RunPending. The two Wakes collapse into one
  // "woken", delivered after both messages even though the first was asked for between them.
  box->Wake();
  box->Send(2);
  box->Wake();  // one pending wake-up, however often asked
  pool->RunPending();
  EXPECT_EQ(box->got, (std::vector<std::string>{"1", "2", "woken"}));
  // A Wake after the pending one was delivered counts again, giving a second "woken".
  box->Wake();
  pool->RunPending();
  EXPECT_EQ(box->got.back(), "woken");
  EXPECT_EQ(box->got.size(), 4u);
}

TEST(Mailbox, SendWaitsWhileFullAndCloseReleasesTheSender) {
  auto pool = std::make_shared<WorkerPool>(0, "manual");
  auto box = std::make_shared<Recorder>(pool, 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(box->Send(i));
  EXPECT_EQ(box->Len(), 3u);

  std::atomic<int> result{-1};
  // The outcome is 0 whether Close comes before this Send or while it blocks: Send after Close
  // also returns false, so the test does not depend on timing.
  std::thread sender([&] { result = box->Send(3) ? 1 : 0; });
  // Nothing consumes: the sender can only be released by Close, and then reports the drop.
  box->Close();
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(box->Len(), 0u) << "pending messages are dropped";
  EXPECT_FALSE(box->Send(9));
  // A Wake after Close delivers nothing.
  box->Wake();
  pool->RunPending();
  EXPECT_TRUE(box->got.empty());
}

TEST(Mailbox, AFullMailboxTakesTheNextMessageOnceOneIsDelivered) {
  auto pool = std::make_shared<WorkerPool>(1, "one");
  auto box = std::make_shared<Recorder>(pool, 2);
  box->gate = MakeSignal();
  // The worker holds message 0; 1 and 2 fill the mailbox; 3 must wait for the gate.
  std::atomic<bool> sent_last{false};
  std::thread sender([&] {
    for (int i = 0; i < 4; ++i) box->Send(i);
    sent_last = true;
    box->Send(-1);
  });
  while (box->Len() < 2 || box->inside.load() == 0) std::this_thread::yield();
  EXPECT_FALSE(sent_last) << "the fourth message found the mailbox full";
  // Once closed, the gate holds no delivery, so 3 and the sentinel follow in order.
  box->gate->Close();
  sender.join();
  box->done->Wait();
  EXPECT_EQ(box->got, (std::vector<std::string>{"0", "1", "2", "3", "-1"}));
}

TEST(WorkerPool, ManualPoolRunsJobsPostedByJobs) {
  auto pool = std::make_shared<WorkerPool>(0, "manual");
  struct Chain : Job {
    Chain(WorkerPool& p, int left, std::vector<int>& out) : pool(p), left(left), out(out) {}
    // Each Run posts its successor while RunPending is still running, so RunPending must keep
    // going until the queue is empty: four jobs for a start of 3.
    void Run() override {
      out.push_back(left);
      if (left > 0) pool.Post(std::make_shared<Chain>(pool, left - 1, out));
    }
    WorkerPool& pool;
    int left;
    std::vector<int>& out;
  };
  std::vector<int> out;
  pool->Post(std::make_shared<Chain>(*pool, 3, out));
  EXPECT_EQ(pool->RunPending(), 4u);
  EXPECT_EQ(out, (std::vector<int>{3, 2, 1, 0}));
  EXPECT_EQ(pool->Threads(), 0u);
}

TEST(WorkerPool, AJobMayDropTheLastReferenceToItsPool) {
  struct Holder : Job {
    std::shared_ptr<WorkerPool> pool;
    std::shared_ptr<Signal> go = MakeSignal();
    std::shared_ptr<Signal> done = MakeSignal();
    void Run() override {
      // Waiting for go keeps the reset after the test's Post call on job->pool has returned, so
      // the two threads never touch that shared_ptr at once.
      go->Wait();
      auto keep = done;
      pool.reset();  // destroys the pool on its own worker thread
      keep->Close();
    }
  };
  auto job = std::make_shared<Holder>();
  job->pool = std::make_shared<WorkerPool>(2, "self");
  job->pool->Post(job);
  job->go->Close();
  job->done->Wait();
  EXPECT_EQ(job->pool, nullptr);
}

}  // namespace
}  // namespace qv::tcp
