#pragma once
// The cell blocks of the fixed-size sketches. calloc hands a large block out as fresh zero pages of
// the kernel, so a sketch sized for a million keys holds resident memory only for the pages its keys
// have touched, not its whole size from the start.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace qv::query {

struct FreeCells {
  void operator()(void* p) const { std::free(p); }
};

template <class T>
using CellBlock = std::unique_ptr<T[], FreeCells>;

// `n` zeroed cells; throws std::bad_alloc as new would.
template <class T>
CellBlock<T> AllocateCells(std::size_t n) {
  T* p = static_cast<T*>(std::calloc(n == 0 ? 1 : n, sizeof(T)));
  if (p == nullptr) throw std::bad_alloc();
  return CellBlock<T>(p);
}

}  // namespace qv::query
