// The CRC-32's test hooks over the kernels of crc32.h, the very code that
// PngCrc32 runs.
#include "png/checksum_testing.h"

#include "png/crc32.h"
#include "png/png_internal.h"

const PngCrcFoldConstants kPngCrcFold = kCrcFold;

uint32_t PngCrc32Table(uint32_t state, const uint8_t* bytes, size_t count) {
    return Crc32TableImpl(state, bytes, count);
}

bool PngCrc32FoldAvailable() {
#ifdef PNG_X86
    const PngCpuFeatures cpu = PngCpuDetected();
    return cpu.pclmul && cpu.sse41;
#else
    return false;
#endif
}

uint32_t PngCrc32Fold(uint32_t state, const uint8_t* bytes, size_t count) {
#ifdef PNG_X86
    return Crc32Fold(state, bytes, count);
#else
    return Crc32TableImpl(state, bytes, count);
#endif
}
