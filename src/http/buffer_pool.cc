#include "http/buffer_pool.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qv::http {

namespace {

// Enough for the connections one thread has in the middle of a message at once in steady traffic;
// bursts beyond it allocate and free. The pool keeps at most kPooledBytes of capacity in all.
constexpr std::size_t kPooledBuffers = 2048;
constexpr std::size_t kPooledBytes = 16 * 1024 * 1024;
// A buffer that grew past this (a large error body) is not kept.
constexpr std::size_t kMaxPooledCapacity = 128 * 1024;

thread_local std::vector<PooledBuffer> t_free;
thread_local std::size_t t_freeBytes = 0;

// Buffers looked at from the end of the pool for the best fit.
constexpr std::size_t kFitLookBack = 8;

PooledBuffer takeFitting(std::size_t capacity, std::size_t maxCapacity) {
  PooledBuffer b;
  std::size_t best = t_free.size();
  const std::size_t first = t_free.size() > kFitLookBack ? t_free.size() - kFitLookBack : 0;
  for (std::size_t i = first; i < t_free.size(); ++i) {
    const std::size_t c = t_free[i]->capacity();
    if (c >= capacity && c <= maxCapacity && (best == t_free.size() || c < t_free[best]->capacity()))
      best = i;
  }
  if (best == t_free.size() && !t_free.empty() && t_free.back()->capacity() <= maxCapacity) best = best - 1;
  if (best == t_free.size()) {
    b = std::make_unique<std::string>();
  } else {
    std::swap(t_free[best], t_free.back());
    b = std::move(t_free.back());
    t_free.pop_back();
    t_freeBytes -= b->capacity();
  }
  if (b->capacity() < capacity) b->reserve(capacity);
  return b;
}

}  // namespace

PooledBuffer TakeBuffer(std::size_t capacity) { return takeFitting(capacity, SIZE_MAX); }

PooledBuffer TakeBoundedBuffer(std::size_t capacity, std::size_t maxCapacity) {
  return takeFitting(capacity, std::max(capacity, maxCapacity));
}

void GiveBuffer(PooledBuffer buffer) {
  if (!buffer) return;
  const std::size_t capacity = buffer->capacity();
  if (capacity > kMaxPooledCapacity || t_free.size() >= kPooledBuffers ||
      t_freeBytes + capacity > kPooledBytes) {
    return;
  }
  buffer->clear();
  t_freeBytes += capacity;
  t_free.push_back(std::move(buffer));
}

}  // namespace qv::http
