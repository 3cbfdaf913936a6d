// The program's replacements of the C++ allocation functions, with the heap sampler's hook. Linked
// only into the programs that want heap profiles (the agent, its profiler tests, the benchmark),
// never into a library. While sampling is off the hooks cost one relaxed atomic load.
//
// The array and nothrow forms of the standard library call these scalar forms, so they are
// sampled too.
#include <cstdlib>
#include <new>

#include "agents/prof/aligned_alloc.h"
#include "agents/prof/heap.h"

// Clang's ThreadSanitizer runtime is linked into the program itself with its own allocation
// functions; there the program keeps those, and heap profiles stay empty.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OM_PROF_RUNTIME_OWNS_NEW 1
#endif
#endif

#ifndef OM_PROF_RUNTIME_OWNS_NEW
namespace {

using om::prof::internal::heap_sampling;

void* Allocate(std::size_t n) {
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = std::malloc(n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* AllocateAligned(std::size_t n, std::align_val_t align) {
  std::size_t a = static_cast<std::size_t>(align);
  if (a < sizeof(void*)) a = sizeof(void*);
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = om::prof::AlignedAlloc(a, n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void Release(void* p) {
  if (heap_sampling.load(std::memory_order_relaxed)) om::prof::internal::OnRelease(p);
  std::free(p);
}

// The aligned forms of new hand out blocks that only AlignedFree may take back.
void ReleaseAligned(void* p) {
  if (heap_sampling.load(std::memory_order_relaxed)) om::prof::internal::OnRelease(p);
  om::prof::AlignedFree(p);
}

struct MarkLinked {
  MarkLinked() { om::prof::internal::alloc_hooks_linked.store(true); }
} mark_linked;

}  // namespace

void* operator new(std::size_t n) {
  void* p = Allocate(n);
  if (heap_sampling.load(std::memory_order_relaxed)) om::prof::internal::OnAllocation(p, n);
  return p;
}

void* operator new(std::size_t n, std::align_val_t align) {
  void* p = AllocateAligned(n, align);
  if (heap_sampling.load(std::memory_order_relaxed)) om::prof::internal::OnAllocation(p, n);
  return p;
}

void operator delete(void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { ReleaseAligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { ReleaseAligned(p); }
#endif  // OM_PROF_RUNTIME_OWNS_NEW
