/*
 * Pairs a preallocated doubly linked list, least recently used at the front, with a map from value
 * to list node. Each change updates both, so every map entry names the node holding its value.
 */
#include "stats/u64lru.h"

namespace qv::stats::u64lru {

Lru::Lru(std::uint32_t capacity) : list_(capacity) { known_.reserve(capacity); }

PushResult Lru::Push(std::uint64_t v) {
  if (Touch(v)) return {0, PushStatus::kPresent};
  const u64dllist::ForceResult r = list_.ForceBack(v);
  PushResult out;
  // When the list is full, ForceBack reports the node it removed; that value must leave the map
  // before v enters it.
  if (r.removed_node != u64dllist::kNil) {
    known_.erase(r.removed_value);
    out = {r.removed_value, PushStatus::kEvicted};
  }
  known_.emplace(v, r.node);
  return out;
}

bool Lru::Touch(std::uint64_t v) {
  const auto it = known_.find(v);
  if (it == known_.end()) return false;
  list_.MoveToBack(it->second);
  return true;
}

bool Lru::Evict(std::uint64_t v) {
  const auto it = known_.find(v);
  if (it == known_.end()) return false;
  list_.Remove(it->second);
  known_.erase(it);
  return true;
}

std::string Lru::String() const {
  std::string out;
  std::uint32_t n = list_.Back();
  for (std::uint32_t i = 0; i < list_.Len(); ++i) {
    if (i > 0) out.push_back(' ');
    out += std::to_string(list_.node(n).value);
    n = list_.node(n).prev;
  }
  return out;
}

}  // namespace qv::stats::u64lru
