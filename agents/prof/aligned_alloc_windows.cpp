#include <malloc.h>

#include "agents/prof/aligned_alloc.h"

namespace om::prof {

void* AlignedAlloc(std::size_t align, std::size_t n) { return ::_aligned_malloc(n, align); }

void AlignedFree(void* p) { ::_aligned_free(p); }

}  // namespace om::prof
