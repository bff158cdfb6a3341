#pragma once
// StackTable: counters by stack for records made where allocating is not allowed: inside operator new,
// the sanitizers' allocator hooks, the contention hooks and thread creation.
//
// The buckets are mapped from the system on first use and never freed, so a table can be a constinit
// global, used before main and during exit. A stack that finds the table full is counted in an overflow
// record without a stack.
//
// Threads: every operation may be called from any thread; mu_ guards everything. Nothing is allocated
// from the heap while mu_ is held, so a record made from inside the heap hooks cannot come back here.

#include <sys/mman.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace qv::runtime::prof {

template <int kValues>
class StackTable {
 public:
  static constexpr int kDepth = 32;
  static constexpr std::size_t kBuckets = 4096;
  using Values = std::array<std::int64_t, kValues>;

  // One bucket as copied out by Snapshot; depth 0 is the overflow record.
  struct Record {
    int depth = 0;
    std::uintptr_t pcs[kDepth];
    Values values{};
  };

  constexpr StackTable() = default;
  StackTable(const StackTable&) = delete;
  StackTable& operator=(const StackTable&) = delete;

  // Adds `delta` to the counters of the stack (innermost first, at most kDepth frames are kept) and
  // returns its bucket for AddAt.
  int Add(const std::uintptr_t* pcs, int depth, const Values& delta) {
    if (depth > kDepth) depth = kDepth;
    std::uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < depth; ++i) h = (h ^ pcs[i]) * 1099511628211ull;
    std::lock_guard lock(mu_);
    if (buckets_ == nullptr && !mapLocked()) {
      addLocked(overflow_, delta);
      return kOverflow;
    }
    for (std::size_t probe = 0; probe < kBuckets; ++probe) {
      const std::size_t i = (h + probe) % kBuckets;
      Bucket& b = buckets_[i];
      if (!b.used) {
        b.used = true;
        b.hash = h;
        b.depth = depth;
        std::memcpy(b.pcs, pcs, sizeof(std::uintptr_t) * static_cast<std::size_t>(depth));
        addLocked(b.values, delta);
        ++used_;
        return static_cast<int>(i);
      }
      if (b.hash == h && b.depth == depth &&
          std::memcmp(b.pcs, pcs, sizeof(std::uintptr_t) * static_cast<std::size_t>(depth)) == 0) {
        addLocked(b.values, delta);
        return static_cast<int>(i);
      }
      // Past three quarters full, new stacks go to the overflow record rather than probe on.
      if (used_ >= kBuckets * 3 / 4 && probe > 64) break;
    }
    addLocked(overflow_, delta);
    return kOverflow;
  }

  // Adds `delta` to a bucket returned by Add.
  void AddAt(int bucket, const Values& delta) {
    std::lock_guard lock(mu_);
    addLocked(bucket == kOverflow || buckets_ == nullptr ? overflow_ : buckets_[bucket].values, delta);
  }

  // Copies every bucket in use, and the overflow record when it counted anything, into `out`, which
  // it first clears. Makes room before it takes the lock: a record made by this very thread from the
  // heap hooks must not find the lock held.
  void Snapshot(std::vector<Record>& out) {
    for (;;) {
      std::size_t need = 0;
      {
        std::lock_guard lock(mu_);
        need = used_ + 1;
      }
      out.clear();
      out.reserve(need + 16);
      std::lock_guard lock(mu_);
      if (used_ + 1 > out.capacity()) continue;  // stacks were added meanwhile
      for (std::size_t i = 0; buckets_ != nullptr && i < kBuckets; ++i) {
        const Bucket& b = buckets_[i];
        if (!b.used) continue;
        Record& r = out.emplace_back();
        r.depth = b.depth;
        std::memcpy(r.pcs, b.pcs, sizeof(std::uintptr_t) * static_cast<std::size_t>(b.depth));
        r.values = b.values;
      }
      bool any = false;
      for (std::int64_t v : overflow_) any = any || v != 0;
      if (any) out.emplace_back().values = overflow_;
      return;
    }
  }

 private:
  static constexpr int kOverflow = -1;

  struct Bucket {
    bool used;
    int depth;
    std::uint64_t hash;
    std::uintptr_t pcs[kDepth];
    Values values;
  };

  static void addLocked(Values& to, const Values& delta) {
    for (int i = 0; i < kValues; ++i) to[static_cast<std::size_t>(i)] += delta[static_cast<std::size_t>(i)];
  }

  bool mapLocked() {
    void* p =
        mmap(nullptr, sizeof(Bucket) * kBuckets, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    buckets_ = static_cast<Bucket*>(p);  // zero-filled: every bucket unused
    return true;
  }

  std::mutex mu_;
  Bucket* buckets_ = nullptr;  // guarded by mu_
  std::size_t used_ = 0;       // guarded by mu_
  Values overflow_{};          // guarded by mu_
};

}  // namespace qv::runtime::prof
