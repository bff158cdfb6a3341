#pragma once
// connectionTable: a sniffer's tracked connections by key. Open addressing with linear probing over a
// power-of-two array kept at most half full, so a lookup is normally one probe into one cache line.
// The table is read for every captured frame while the capture data streams through the caches and
// evicts it; a node-based map pays an extra cache miss per frame for its bucket array. The hash
// multiplier is drawn at random per table, so traffic cannot be shaped to pile keys into one cluster.
//
// Each entry also keeps what the sniffer reads for a segment that carries no payload (its list node and
// whether the last data was a request): a pure acknowledgement is then handled from the slot alone,
// without touching the connection record, which is usually not in the cache.
//
// Not synchronised: the owner guards it (the sniffer lock).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tcp/endpoint_key.h"

namespace qv::tcp {

class tcpConnection;

// A tracked connection as the table holds it.
struct connectionEntry {
  std::shared_ptr<tcpConnection> conn;
  std::uint32_t usageListNode = 0xffffffff;  // its node in the sniffer's least-recently-used list
  bool lastOpWasARequest = false;            // the last segment with payload was a request
};

class connectionTable {
 public:
  // Room for `expected` entries before the array grows.
  explicit connectionTable(std::size_t expected = 0);

  // The entry of `key`, or null. Valid until the next insert, erase or clear.
  connectionEntry* find(tcpConnectionKey key) {
    Slot& s = slots_[probe(key)];
    return s.entry.conn ? &s.entry : nullptr;
  }
  // Adds the entry of `key`, which must be absent; `entry.conn` must not be null.
  void insert(tcpConnectionKey key, connectionEntry entry);
  // Removes the entry of `key` and returns it (null when there is none).
  std::shared_ptr<tcpConnection> erase(tcpConnectionKey key);
  void clear();
  std::size_t size() const { return size_; }

  // Calls f(const std::shared_ptr<tcpConnection>&) for every entry; f must not change the table.
  template <typename F>
  void forEach(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.entry.conn) f(s.entry.conn);
    }
  }

 private:
  // 32 bytes, aligned so that no slot straddles two cache lines.
  struct alignas(32) Slot {
    tcpConnectionKey key = 0;
    connectionEntry entry;  // entry.conn null: the slot is empty (any key, 0 included, is valid)
  };
  static_assert(sizeof(Slot) == 32);

  std::size_t home(tcpConnectionKey key) const {
    return static_cast<std::size_t>((key * multiplier_) >> shift_);
  }
  // The slot of `key`, or of the empty slot that ends its probe. Inline: every frame looks up.
  std::size_t probe(tcpConnectionKey key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(key);
    while (slots_[i].entry.conn && slots_[i].key != key) i = (i + 1) & mask;
    return i;
  }
  void resize(std::size_t slots);

  std::vector<Slot> slots_;
  std::uint64_t multiplier_;
  unsigned shift_ = 0;
  std::size_t size_ = 0;
};

}  // namespace qv::tcp
