#include "stats/u64lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <string>

#include "base/panic.h"

namespace qv::stats::u64lru {
namespace {

TEST(Lru, CapacityZeroPanics) {
  try {
    Lru l(0);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "invalid list capacity");
  }
}

// One operation and what it must answer; the set's members (most recently used first) after it.
struct Step {
  char op;  // 'p' Push, 't' Touch, 'e' Evict
  std::uint64_t value;
  int status;  // Push: the PushStatus; Touch and Evict: 1 for true, 0 for false
  std::uint64_t evicted;
  const char* members;
};

TEST(Lru, PushTouchAndEvictKeepRecencyOrder) {
  Lru l(3);
  const Step steps[] = {
      {'p', 1, 0, 0, "1"},     {'p', 2, 0, 0, "2 1"},   {'p', 1, 1, 0, "1 2"},  // present: refreshed
      {'p', 3, 0, 0, "3 1 2"}, {'p', 4, 2, 2, "4 3 1"},  // full: 2 was the least recently used
      {'t', 1, 1, 0, "1 4 3"}, {'t', 2, 0, 0, "1 4 3"}, {'e', 4, 1, 0, "1 3"},
      {'e', 4, 0, 0, "1 3"},   {'p', 5, 0, 0, "5 1 3"},  // room again after the eviction
      {'p', 6, 2, 3, "6 5 1"}, {'e', 6, 1, 0, "5 1"},   {'e', 5, 1, 0, "1"},
      {'e', 1, 1, 0, ""},      {'p', 7, 0, 0, "7"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(1, s.op) + std::to_string(s.value));
    if (s.op == 'p') {
      const PushResult r = l.Push(s.value);
      EXPECT_EQ(static_cast<int>(r.status), s.status);
      if (r.status == PushStatus::kEvicted) {
        EXPECT_EQ(r.evicted, s.evicted);
      }
    } else if (s.op == 't') {
      EXPECT_EQ(l.Touch(s.value), s.status == 1);
    } else {
      EXPECT_EQ(l.Evict(s.value), s.status == 1);
    }
    EXPECT_EQ(l.String(), s.members);
    const std::string members = s.members;
    EXPECT_EQ(l.Len(), members.empty() ? 0 : std::count(members.begin(), members.end(), ' ') + 1);
    EXPECT_EQ(l.Cap(), 3u);
  }
}

// Random operations against a list model: the index and the list never disagree.
TEST(Lru, AgreesWithAModelUnderRandomOperations) {
  constexpr std::uint32_t kCap = 13;
  Lru l(kCap);
  std::list<std::uint64_t> model;  // most recently used first
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; ++step) {
    const std::uint64_t v = rng() % 40;
    const auto it = std::find(model.begin(), model.end(), v);
    switch (rng() % 3) {
      case 0: {
        const PushResult r = l.Push(v);
        if (it != model.end()) {
          ASSERT_EQ(r.status, PushStatus::kPresent);
          model.erase(it);
        } else if (model.size() == kCap) {
          ASSERT_EQ(r.status, PushStatus::kEvicted);
          ASSERT_EQ(r.evicted, model.back());
          model.pop_back();
        } else {
          ASSERT_EQ(r.status, PushStatus::kAdded);
        }
        model.push_front(v);
        break;
      }
      case 1:
        ASSERT_EQ(l.Touch(v), it != model.end());
        if (it != model.end()) model.splice(model.begin(), model, it);
        break;
      default:
        ASSERT_EQ(l.Evict(v), it != model.end());
        if (it != model.end()) model.erase(it);
    }
    ASSERT_EQ(l.Len(), model.size());
  }
  std::string want;
  for (std::uint64_t v : model) want += (want.empty() ? "" : " ") + std::to_string(v);
  EXPECT_EQ(l.String(), want);
}

}  // namespace
}  // namespace qv::stats::u64lru
