#pragma once
// u64dllist: a fixed-capacity circular doubly linked list of 64-bit values in a preallocated node
// array, kept in least-recently-used order (the connection table's idle connections, the digest
// queue's known query IDs). Every operation is a constant number of index updates; nothing allocates
// after construction.
//
// Not synchronised: the owner guards it (the sniffer lock for the connection table's list).

#include <cstdint>
#include <vector>

namespace qv {

class u64dllist {
 public:
  static constexpr uint32_t kNil = 0xffffffff;

  struct Node {
    uint64_t value = 0;
    uint32_t prev = kNil;
    uint32_t next = kNil;  // kNil: the node is not in the list
  };

  // The result of ForceBack: the new node, and the node and value pushed out of the front
  // (removed_node is kNil when the list had room).
  struct ForceResult {
    uint32_t node;
    uint32_t removed_node;
    uint64_t removed_value;
  };

  // Throws Panic("invalid list capacity") for capacity 0.
  explicit u64dllist(uint32_t capacity);

  // Appends v as the most recently used entry and returns its node. Throws Panic when full.
  uint32_t PushBack(uint64_t v);
  // Makes node n the most recently used entry. n must be in the list. Inline: it runs for most frames.
  void MoveToBack(uint32_t n) {
    if (node_[first_idx_].prev == n) return;
    if (n == first_idx_) {
      // In the circle the front's predecessor is the back: advancing the front makes n the back.
      first_idx_ = node_[n].next;
      return;
    }
    node_[node_[n].prev].next = node_[n].next;
    node_[node_[n].next].prev = node_[n].prev;
    linkBack(n);
  }
  // Unlinks node n and returns its value. Throws Panic("Remove and item not present") when n is
  // not in the list.
  uint64_t Remove(uint32_t n);
  // PushBack, first removing the front when the list is full.
  ForceResult ForceBack(uint64_t v);

  // The least recently used node; kNil when empty.
  uint32_t Front() const { return first_idx_; }
  // The most recently used node; kNil when empty.
  uint32_t Back() const { return first_idx_ == kNil ? kNil : node_[first_idx_].prev; }
  const Node& node(uint32_t n) const { return node_[n]; }

  bool IsEmpty() const { return length_ == 0; }
  bool IsFull() const { return length_ == capacity_; }
  uint32_t SpaceLeft() const { return capacity_ - length_; }
  uint32_t Len() const { return length_; }
  uint32_t Cap() const { return capacity_; }

 private:
  // Links the unlinked node n between the back and the front, making it the back.
  void linkBack(uint32_t n) {
    uint32_t front = first_idx_;
    uint32_t back = node_[front].prev;
    node_[n].prev = back;
    node_[n].next = front;
    node_[back].next = n;
    node_[front].prev = n;
  }

  std::vector<Node> node_;
  std::vector<uint32_t> freelist_;  // freelist_[length_..] are the free nodes
  uint32_t first_idx_ = kNil;
  uint32_t length_ = 0;
  uint32_t capacity_;
};

}  // namespace qv
