// The process heap.
#include <windows.h>

#include "platform/heap.h"

// Serves blocks from the process heap, asking for 1 byte when size is 0 and ignoring a null free.
void* PlatformHeapAlloc(size_t size) { return ::HeapAlloc(::GetProcessHeap(), 0, size == 0 ? 1 : size); }

void* PlatformHeapAllocZeroed(size_t size) {
    return ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, size == 0 ? 1 : size);
}

void PlatformHeapFree(void* block) {
    if (block != nullptr) ::HeapFree(::GetProcessHeap(), 0, block);
}
