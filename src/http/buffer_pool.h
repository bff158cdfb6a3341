#pragma once
// Byte buffers lent to connections for the little they must carry between segments (a head split
// across segments, segments that arrived early, the kept head of a body read for its shape or summary).
// A connection holds a buffer only while it needs one and gives it back afterwards, so an idle
// connection holds none, and a thread that decodes steadily reuses the same buffers instead of
// allocating.

#include <cstddef>
#include <memory>
#include <string>

namespace qv::http {

using PooledBuffer = std::unique_ptr<std::string>;

// An empty buffer from the calling thread's pool (a new one when the pool is empty), with room for at
// least `capacity` bytes. Of the buffers given back last, the smallest with that room is taken, so that
// heads and bodies of mixed sizes neither grow a buffer nor allocate in steady traffic.
PooledBuffer TakeBuffer(std::size_t capacity = 0);

// The same, but never a pooled buffer with room for more than `maxCapacity` bytes (a new one instead):
// for a buffer a connection holds for long.
PooledBuffer TakeBoundedBuffer(std::size_t capacity, std::size_t maxCapacity);

// Gives a buffer back to the calling thread's pool (null is ignored). It is emptied; buffers that
// grew very large, or beyond what the pool keeps, are freed.
void GiveBuffer(PooledBuffer buffer);

}  // namespace qv::http
