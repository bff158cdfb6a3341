#pragma once
// Lru: a set of 64-bit values with a fixed capacity and least-recently-used eviction.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/u64dllist.h"

namespace qv::stats::u64lru {

// What Push did.
enum class PushStatus : std::uint8_t {
  kAdded = 0,    // added; the set was not full
  kPresent = 1,  // already a member, now the most recently used one
  kEvicted = 2,  // added after evicting the least recently used member
};

struct PushResult {
  std::uint64_t evicted = 0;  // the evicted member (kEvicted only)
  PushStatus status = PushStatus::kAdded;
};

// Membership, refresh and eviction are O(1); the list nodes are preallocated, and only the index of a
// new member may allocate. Not synchronised: the owner guards it.
class Lru {
 public:
  // Throws qv::Panic("invalid list capacity") for capacity 0.
  explicit Lru(std::uint32_t capacity);

  // Adds v as the most recently used member, evicting the least recently used one when full.
  PushResult Push(std::uint64_t v);
  // Makes v the most recently used member; false (and no change) when v is not a member.
  bool Touch(std::uint64_t v);
  // Removes v; false when it was not a member.
  bool Evict(std::uint64_t v);

  std::uint32_t Len() const { return list_.Len(); }
  std::uint32_t Cap() const { return list_.Cap(); }
  // The members in decimal, most recently used first, separated by single spaces.
  std::string String() const;

 private:
  u64dllist list_;                                          // front: least recently used
  std::unordered_map<std::uint64_t, std::uint32_t> known_;  // member -> its node in list_
};

}  // namespace qv::stats::u64lru
