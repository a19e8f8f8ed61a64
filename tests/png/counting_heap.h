// The process heap of the decoder tests, counted. counting_heap.cpp defines
// the platform's three heap routines, so in test_png they take the place of
// the platform's own (which the linker then leaves out): every block the
// decoder asks for through PngHeapAlloc passes through here.
#pragma once

#include <cstddef>

namespace pngtest {

struct HeapRecord {
    size_t largest;  // the largest block asked for
    size_t total;    // the bytes of all blocks asked for
    size_t blocks;
};

// Records the blocks asked for from its construction to record(); one at a
// time per process.
class HeapRecorder {
public:
    HeapRecorder();
    ~HeapRecorder();
    HeapRecorder(const HeapRecorder&) = delete;
    HeapRecorder& operator=(const HeapRecorder&) = delete;
    HeapRecord record() const;
};

}  // namespace pngtest
