#include "http/buffer_pool.h"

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

}  // namespace

PooledBuffer TakeBuffer(std::size_t capacity) {
  PooledBuffer b;
  if (t_free.empty()) {
    b = std::make_unique<std::string>();
  } else {
    b = std::move(t_free.back());
    t_free.pop_back();
    t_freeBytes -= b->capacity();
  }
  if (b->capacity() < capacity) b->reserve(capacity);
  return b;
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
