/*
 * Tests u64dllist, a fixed-capacity circular doubly linked list of uint64_t values whose nodes are
 * numbered 0 to capacity-1. PushBack and ForceBack return a node number, which MoveToBack and
 * Remove then take. Remove returns the node's value and puts the node on a stack of free nodes.
 * When the list is full, ForceBack evicts the front and reuses its node.
 */
#include "base/u64dllist.h"

#include <gtest/gtest.h>

#include <list>
#include <random>
#include <vector>

#include "base/panic.h"

namespace qv {
namespace {

// Values from front (least recently used) to back, walking the circle.
std::vector<uint64_t> Contents(const u64dllist& l) {
  std::vector<uint64_t> out;
  uint32_t n = l.Front();
  for (uint32_t i = 0; i < l.Len(); ++i) {
    out.push_back(l.node(n).value);
    n = l.node(n).next;
  }
  EXPECT_EQ(n, l.Front()) << "the list must be circular";
  return out;
}

TEST(U64dllist, CapacityZeroPanics) {
  try {
    u64dllist l(0);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "invalid list capacity");
  }
}

TEST(U64dllist, RemovingAnAbsentNodePanics) {
  u64dllist l(3);
  uint32_t n = l.PushBack(7);
  EXPECT_EQ(l.Remove(n), 7u);
  try {
    l.Remove(n);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "Remove and item not present");
  }
  // Node 2 was never handed out, so removing it panics just as a second removal does.
  EXPECT_THROW(l.Remove(2), Panic) << "a never used node is not in the list";
}

TEST(U64dllist, FreeNodesAreReusedInStackOrder) {
  u64dllist l(3);
  EXPECT_EQ(l.PushBack(10), 0u);
  EXPECT_EQ(l.PushBack(11), 1u);
  EXPECT_EQ(l.PushBack(12), 2u);
  EXPECT_TRUE(l.IsFull());
  EXPECT_EQ(l.SpaceLeft(), 0u);
  EXPECT_THROW(l.PushBack(13), Panic);
  // Node 1 is freed and then node 0, so 0 sits on top of the free stack and is taken first, then
  // 1. The surviving 12 stays at the front.
  l.Remove(1);
  l.Remove(0);
  // The last freed node is taken first.
  EXPECT_EQ(l.PushBack(20), 0u);
  EXPECT_EQ(l.PushBack(21), 1u);
  EXPECT_EQ(Contents(l), (std::vector<uint64_t>{12, 20, 21}));
}

TEST(U64dllist, MoveToBackOfFrontMiddleAndBack) {
  u64dllist l(4);
  uint32_t a = l.PushBack(1), b = l.PushBack(2), c = l.PushBack(3);
  l.MoveToBack(c);  // already the back
  EXPECT_EQ(Contents(l), (std::vector<uint64_t>{1, 2, 3}));
  l.MoveToBack(a);  // the front
  EXPECT_EQ(Contents(l), (std::vector<uint64_t>{2, 3, 1}));
  // Once a moves behind c, b becomes the front.
  EXPECT_EQ(l.Front(), b);
  l.MoveToBack(c);  // the middle
  EXPECT_EQ(Contents(l), (std::vector<uint64_t>{2, 1, 3}));
  EXPECT_EQ(l.Back(), c);
}

TEST(U64dllist, ForceBackEvictsTheFrontWhenFull) {
  u64dllist l(2);
  auto r1 = l.ForceBack(1);
  EXPECT_EQ(r1.removed_node, u64dllist::kNil);
  auto r2 = l.ForceBack(2);
  // Moving value 1 to the back leaves value 2 as least recently used, so the full list evicts it
  // next.
  l.MoveToBack(r1.node);
  auto r3 = l.ForceBack(3);
  EXPECT_EQ(r3.removed_node, r2.node);
  EXPECT_EQ(r3.removed_value, 2u);
  EXPECT_EQ(r3.node, r2.node) << "the freed node is reused";
  EXPECT_EQ(Contents(l), (std::vector<uint64_t>{1, 3}));
}

TEST(U64dllist, EmptiedListHasNoFront) {
  u64dllist l(1);
  uint32_t n = l.PushBack(5);
  l.MoveToBack(n);
  EXPECT_EQ(l.Remove(n), 5u);
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.Front(), u64dllist::kNil);
  EXPECT_EQ(l.Back(), u64dllist::kNil);
  // With a capacity of one, the emptied list's free stack holds only n, so the next push reuses
  // it.
  EXPECT_EQ(l.PushBack(6), n);
}

// Random operations against a std::list model.
TEST(U64dllist, AgreesWithAModelUnderRandomOperations) {
  constexpr uint32_t kCap = 17;
  u64dllist l(kCap);
  std::list<std::pair<uint64_t, uint32_t>> model;  // (value, node), front first
  std::mt19937 rng(42);
  uint64_t next_value = 1;
  for (int step = 0; step < 20000; ++step) {
    // Each step picks one of four operations. A push on a full list, or a move or remove on an
    // empty one, does nothing, while ForceBack always applies.
    int op = rng() % 4;
    if (op == 0 && !l.IsFull()) {
      uint32_t n = l.PushBack(next_value);
      model.emplace_back(next_value++, n);
    } else if (op == 1 && !model.empty()) {
      auto it = std::next(model.begin(), rng() % model.size());
      l.MoveToBack(it->second);
      // splice moves the model's entry to its end and keeps its node number, just as MoveToBack
      // keeps the node.
      model.splice(model.end(), model, it);
    } else if (op == 2 && !model.empty()) {
      auto it = std::next(model.begin(), rng() % model.size());
      ASSERT_EQ(l.Remove(it->second), it->first);
      model.erase(it);
    } else if (op == 3) {
      auto r = l.ForceBack(next_value);
      // Only a full list evicts, and the evicted entry must be the model's front.
      if (model.size() == kCap) {
        ASSERT_EQ(r.removed_value, model.front().first);
        ASSERT_EQ(r.removed_node, model.front().second);
        model.pop_front();
      } else {
        ASSERT_EQ(r.removed_node, u64dllist::kNil);
      }
      model.emplace_back(next_value++, r.node);
    }
    ASSERT_EQ(l.Len(), model.size());
    ASSERT_EQ(l.SpaceLeft(), kCap - model.size());
  }
  std::vector<uint64_t> want;
  for (auto& [v, n] : model) want.push_back(v);
  EXPECT_EQ(Contents(l), want);
}

}  // namespace
}  // namespace qv
