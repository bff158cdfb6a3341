#include "es/buffer_pool.h"

#include <vector>

namespace qv::es {

namespace {

// Enough for the connections one thread has in the middle of a message at once in steady traffic;
// bursts beyond it allocate and free.
constexpr std::size_t kPooledBuffers = 64;
// A buffer that grew past this (a large error body) is not kept.
constexpr std::size_t kMaxPooledCapacity = 128 * 1024;

thread_local std::vector<PooledBuffer> t_free;

}  // namespace

PooledBuffer TakeBuffer() {
  if (t_free.empty()) return std::make_unique<std::string>();
  PooledBuffer b = std::move(t_free.back());
  t_free.pop_back();
  return b;
}

void GiveBuffer(PooledBuffer buffer) {
  if (!buffer) return;
  if (buffer->capacity() > kMaxPooledCapacity || t_free.size() >= kPooledBuffers) return;
  buffer->clear();
  t_free.push_back(std::move(buffer));
}

}  // namespace qv::es
