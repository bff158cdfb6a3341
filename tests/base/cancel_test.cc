#include "base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/select.h"
#include "base/task.h"

namespace qv {
namespace {

TEST(CancelTokenTest, CancelReachesChildrenAndGrandchildrenButNotParents) {
  auto root = MakeCancelToken();
  auto child = root->Child();
  auto grandchild = child->Child();
  auto sibling = root->Child();

  EXPECT_TRUE(child->Cancel());
  EXPECT_FALSE(child->Cancel());
  EXPECT_TRUE(grandchild->Cancelled());
  EXPECT_FALSE(root->Cancelled());
  EXPECT_FALSE(sibling->Cancelled());

  EXPECT_TRUE(root->Cancel());
  EXPECT_TRUE(sibling->Cancelled());
  EXPECT_TRUE(root->Child()->Cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancelTokenTest, ChildrenDroppedByTheirOwnersAreForgotten) {
  auto root = MakeCancelToken();
  std::weak_ptr<CancelToken> gone;
  {
    auto child = root->Child();
    gone = child;
  }
  auto kept = root->Child();
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(root->Cancel());
  EXPECT_TRUE(kept->Cancelled());
}

TEST(CancelTokenTest, CancelWakesATaskBlockedInSelect) {
  auto token = MakeCancelToken();
  auto child = token->Child();
  Chan<int> work(0);
  std::atomic<bool> cancelled{false};
  auto task = Go("worker", [&] {
    Select().Recv(work).OnSignal(child->Done(), [&] { cancelled = true; }).Run();
  });
  token->Cancel();
  task->Wait();
  EXPECT_TRUE(cancelled);
}

TEST(CancelTokenTest, ChildCreatedWhileCancellingIsCancelled) {
  for (int round = 0; round < 300; ++round) {
    auto root = MakeCancelToken();
    std::vector<std::shared_ptr<CancelToken>> children(4);
    std::thread maker([&] {
      for (auto& c : children) c = root->Child();
    });
    root->Cancel();
    maker.join();
    for (auto& c : children) ASSERT_TRUE(c->Cancelled());
  }
}

}  // namespace
}  // namespace qv
