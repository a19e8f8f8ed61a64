// The process heap.
#pragma once

#include <cstddef>

// A block from the process heap, not cleared; null on failure.
void* PlatformHeapAlloc(size_t size);
// A cleared block; large blocks come straight from the system's zero pages,
// so clearing them costs nothing. Null on failure.
void* PlatformHeapAllocZeroed(size_t size);
void PlatformHeapFree(void* block);
