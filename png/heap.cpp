// The decoder's heap routines: the process heap, through the platform layer.
#include <cstring>

#include "platform/heap.h"
#include "png/png_image.h"

void* PngHeapAlloc(size_t size) { return PlatformHeapAlloc(size); }

void* PngHeapAllocZeroed(size_t size) { return PlatformHeapAllocZeroed(size); }

void PngHeapFree(void* block) {
    if (block != nullptr) PlatformHeapFree(block);
}

void PngZeroBytes(void* block, size_t size) {
    uint8_t* p = static_cast<uint8_t*>(block);
    const uint32_t zero = 0;
    for (; size >= 4; size -= 4, p += 4) std::memcpy(p, &zero, 4);
    for (; size > 0; --size) *p++ = 0;
}
