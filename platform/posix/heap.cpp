/*
 * Serves memory blocks from the C heap.
 */
#include <cstdlib>

#include "platform/heap.h"

// malloc(0) may return null, which PlatformReadWholeFile would report as kReadNoMemory.
void* PlatformHeapAlloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }
void* PlatformHeapAllocZeroed(size_t size) { return std::calloc(size == 0 ? 1 : size, 1); }
void PlatformHeapFree(void* block) { std::free(block); }
