/*
 * Keeps the entries as a circle in node_, with first_idx_ as the front and its prev as the back.
 * Free node indices sit in freelist_ from length_ on, so a push takes freelist_[length_] and a
 * remove puts its node back at the new length_.
 */
#include "base/u64dllist.h"

#include "base/panic.h"

namespace qv {

u64dllist::u64dllist(uint32_t capacity) : capacity_(capacity) {
  if (capacity == 0) ThrowPanic("invalid list capacity");
  node_.resize(capacity);
  freelist_.resize(capacity);
  for (uint32_t i = 0; i < capacity; ++i) freelist_[i] = i;
}

uint32_t u64dllist::PushBack(uint64_t v) {
  if (length_ == capacity_) ThrowPanic("PushBack on a full list");
  uint32_t n = freelist_[length_];
  ++length_;
  node_[n].value = v;
  if (first_idx_ == kNil) {
    node_[n].prev = n;
    node_[n].next = n;
    first_idx_ = n;
  } else {
    linkBack(n);
  }
  return n;
}

uint64_t u64dllist::Remove(uint32_t n) {
  // A node outside the list has next == kNil, so a second Remove of the same node also panics.
  if (n >= capacity_ || node_[n].next == kNil) ThrowPanic("Remove and item not present");
  --length_;
  freelist_[length_] = n;
  if (length_ == 0) {
    first_idx_ = kNil;
  } else {
    if (n == first_idx_) first_idx_ = node_[n].next;
    node_[node_[n].prev].next = node_[n].next;
    node_[node_[n].next].prev = node_[n].prev;
  }
  node_[n].next = kNil;
  node_[n].prev = kNil;
  return node_[n].value;
}

u64dllist::ForceResult u64dllist::ForceBack(uint64_t v) {
  ForceResult r{kNil, kNil, 0};
  if (length_ == capacity_) {
    r.removed_node = first_idx_;
    r.removed_value = Remove(first_idx_);
  }
  r.node = PushBack(v);
  return r;
}

}  // namespace qv
