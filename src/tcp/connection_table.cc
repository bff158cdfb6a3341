#include "tcp/connection_table.h"

#include <algorithm>
#include <bit>
#include <random>

namespace qv::tcp {

namespace {

constexpr std::size_t kMinSlots = 16;

std::uint64_t randomOddMultiplier() {
  std::random_device rd;
  return (std::uint64_t{rd()} << 32 | rd()) | 1;
}

}  // namespace

connectionTable::connectionTable(std::size_t expected) : multiplier_(randomOddMultiplier()) {
  resize(std::max(kMinSlots, std::bit_ceil(2 * expected)));
}

void connectionTable::insert(tcpConnectionKey key, connectionEntry entry) {
  if (2 * (size_ + 1) > slots_.size()) resize(2 * slots_.size());
  Slot& s = slots_[probe(key)];
  s.key = key;
  s.entry = std::move(entry);
  ++size_;
}

std::shared_ptr<tcpConnection> connectionTable::erase(tcpConnectionKey key) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = probe(key);
  if (!slots_[hole].entry.conn) return nullptr;
  std::shared_ptr<tcpConnection> out = std::move(slots_[hole].entry.conn);
  --size_;
  // Entries after the hole in its cluster move back into it when the hole lies between their home and
  // their slot, so every entry stays reachable from its home without tombstones.
  for (std::size_t j = (hole + 1) & mask; slots_[j].entry.conn; j = (j + 1) & mask) {
    if (((j - home(slots_[j].key)) & mask) >= ((j - hole) & mask)) {
      slots_[hole] = std::move(slots_[j]);
      hole = j;
    }
  }
  return out;
}

void connectionTable::clear() {
  for (Slot& s : slots_) s.entry = connectionEntry{};
  size_ = 0;
}

void connectionTable::resize(std::size_t slots) {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.resize(slots);
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
  for (Slot& s : old) {
    if (s.entry.conn) slots_[probe(s.key)] = std::move(s);
  }
}

}  // namespace qv::tcp
