// The profiler's process-wide hooks, linked into the agent's executable only (target
// qv_runtime_hooks), never into a library: replacing operator new belongs to the program.
//
// - Heap: the global operator new and delete feed the heap sampler. In sanitizer builds the sanitizer
//   owns operator new and delete; its allocator hooks feed the sampler instead (they also see malloc).
// - Thread creation: pthread_create records the creating stack, then calls the next definition (the C
//   library's, or the sanitizer's interceptor).

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "runtime/heap_sampler.h"
#include "runtime/thread_records.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QV_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifdef QV_SANITIZER_ALLOCATOR
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

// In prof::detail, as every frame of the recording machinery, so that profiles leave them out.
namespace qv::runtime::prof::detail {
namespace {

#ifdef QV_SANITIZER_ALLOCATOR

void onMalloc(const volatile void* p, std::size_t size) { RecordAlloc(const_cast<void*>(p), size); }
void onFree(const volatile void* p) { RecordFree(const_cast<void*>(p)); }

[[gnu::constructor]] void installHooks() {
  if (__sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0) MarkHeapHooked();
  MarkThreadCreationHooked();
}

#else

[[gnu::constructor]] void installHooks() {
  MarkHeapHooked();
  MarkThreadCreationHooked();
}

void* allocate(std::size_t size) {
  for (;;) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
      RecordAlloc(p, size);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
  std::size_t a = static_cast<std::size_t>(align);
  if (a < sizeof(void*)) a = sizeof(void*);
  for (;;) {
    void* p = nullptr;
    if (posix_memalign(&p, a, size == 0 ? 1 : size) == 0) {
      RecordAlloc(p, size);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void release(void* p) noexcept {
  RecordFree(p);
  std::free(p);
}

#endif

}  // namespace
}  // namespace qv::runtime::prof::detail

#ifndef QV_SANITIZER_ALLOCATOR

using qv::runtime::prof::detail::allocate;
using qv::runtime::prof::detail::allocateAligned;
using qv::runtime::prof::detail::release;

// Out of line, so that the compiler does not pair an inlined malloc with a free and warn about a
// mismatch that is not there.
[[gnu::noinline]] void* operator new(std::size_t size) { return allocate(size); }
[[gnu::noinline]] void* operator new[](std::size_t size) { return allocate(size); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
[[gnu::noinline]] void* operator new[](std::size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t align,
                                     const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, align);
  } catch (...) {
    return nullptr;
  }
}
[[gnu::noinline]] void* operator new[](std::size_t size, std::align_val_t align,
                                       const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, align);
  } catch (...) {
    return nullptr;
  }
}

[[gnu::noinline]] void operator delete(void* p) noexcept { release(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { release(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { release(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { release(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { release(p); }
[[gnu::noinline]] void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}

#endif

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (next == nullptr) return EAGAIN;
  qv::runtime::prof::RecordThreadCreation();
  return next(thread, attr, start, arg);
}
