#pragma once
// The cell blocks of the fixed-size sketches. calloc hands a large block out as fresh zero pages of
// the kernel, so a sketch sized for a million keys holds resident memory only for the pages its keys
// have touched, not its whole size from the start.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "base/error.h"

namespace qv::stats {

struct FreeCells {
  void operator()(void* p) const { std::free(p); }
};

template <class T>
using CellBlock = std::unique_ptr<T[], FreeCells>;

// `n` zeroed cells, or null when the memory cannot be had.
template <class T>
CellBlock<T> TryAllocateCells(std::size_t n) {
  return CellBlock<T>(static_cast<T*>(std::calloc(n == 0 ? 1 : n, sizeof(T))));
}

// `n` zeroed cells; throws std::bad_alloc as new would.
template <class T>
CellBlock<T> AllocateCells(std::size_t n) {
  CellBlock<T> cells = TryAllocateCells<T>(n);
  if (!cells) throw std::bad_alloc();
  return cells;
}

// The error of a sketch whose cells cannot be allocated.
inline qv::Error SketchMemoryError(std::size_t cells) {
  return qv::Error::New("NewSketch: no memory for " + std::to_string(cells) + " cells");
}

}  // namespace qv::stats
