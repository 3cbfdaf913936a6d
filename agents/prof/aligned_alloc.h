// Over-aligned memory for the allocation hooks, one implementation per platform. A block from
// AlignedAlloc must go back through AlignedFree: on Windows it is not a block of the C library's
// malloc, and free would corrupt the heap.
#pragma once

#include <cstddef>

namespace om::prof {

// `align` is a power of two, at least the size of a pointer. nullptr when out of memory.
void* AlignedAlloc(std::size_t align, std::size_t n);
void AlignedFree(void* p);

}  // namespace om::prof
