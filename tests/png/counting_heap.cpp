/*
 * Replaces the platform's heap routines with ones that report each requested size to Count before
 * allocating. Count adds to process-wide atomics while a HeapRecorder is alive, and record() reads
 * them back. Frees are not subtracted, so the total is what was asked for, not what is held.
 */
#include "tests/png/counting_heap.h"

#include <atomic>
#include <cstdlib>

#include "platform/heap.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::atomic<bool> g_recording{false};
std::atomic<size_t> g_largest{0};
std::atomic<size_t> g_total{0};
std::atomic<size_t> g_blocks{0};

void Count(size_t size) {
    if (!g_recording.load()) return;
    size_t seen = g_largest.load();
    // A failed exchange reloads seen, so the loop ends once size is stored or another thread has
    // stored something at least as large.
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
    g_total += size;
    ++g_blocks;
}

}  // namespace

// The same blocks as the platform's routines give, counted on the way.
#ifdef _WIN32
void* PlatformHeapAlloc(size_t size) {
    // An empty request counts as 0 bytes though one byte is allocated for it.
    Count(size);
    return ::HeapAlloc(::GetProcessHeap(), 0, size == 0 ? 1 : size);
}
void* PlatformHeapAllocZeroed(size_t size) {
    Count(size);
    return ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, size == 0 ? 1 : size);
}
void PlatformHeapFree(void* block) {
    if (block != nullptr) ::HeapFree(::GetProcessHeap(), 0, block);
}
#else
void* PlatformHeapAlloc(size_t size) {
    Count(size);
    return std::malloc(size == 0 ? 1 : size);
}
void* PlatformHeapAllocZeroed(size_t size) {
    Count(size);
    return std::calloc(size == 0 ? 1 : size, 1);
}
void PlatformHeapFree(void* block) { std::free(block); }
#endif

namespace pngtest {

HeapRecorder::HeapRecorder() {
    g_largest = 0;
    g_total = 0;
    g_blocks = 0;
    // Recording starts after the counters are cleared, so the clearing cannot wipe out a block
    // already counted.
    g_recording = true;
}

HeapRecorder::~HeapRecorder() { g_recording = false; }

HeapRecord HeapRecorder::record() const { return HeapRecord{g_largest.load(), g_total.load(), g_blocks.load()}; }

}  // namespace pngtest
