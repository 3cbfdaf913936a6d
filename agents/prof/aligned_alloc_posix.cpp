#include <cstdlib>

#include "agents/prof/aligned_alloc.h"

namespace om::prof {

void* AlignedAlloc(std::size_t align, std::size_t n) {
  void* p = nullptr;
  return ::posix_memalign(&p, align, n) == 0 ? p : nullptr;
}

void AlignedFree(void* p) { std::free(p); }

}  // namespace om::prof
