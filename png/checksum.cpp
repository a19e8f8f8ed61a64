// CRC-32 (chunks) and Adler-32 (the zlib trailer).
//
// CRC-32: reflected polynomial 0xEDB88320, initial value and final
// complement 0xFFFFFFFF; eight bytes per step with eight constant tables
// (slice-by-8), or, for 64 bytes and more on a CPU with PCLMUL, 16 bytes at
// a time by carry-less multiplication (the tables do the last 0 to 15
// bytes). Adler-32: sums modulo 65521, 32 bytes per step with AVX2 when
// the CPU has it, else 16 bytes per step in plain code. The two ways of the
// CRC are in crc32.h.
#include <cstring>

#include "png/crc32.h"
#include "png/png_internal.h"

namespace {

const uint32_t kAdlerBase = 65521;
const size_t kAdlerMax = 5552;  // most bytes before the sums could overflow 32 bits

uint32_t Adler32Scalar(uint32_t s1, uint32_t s2, const uint8_t* p, size_t n) {
    while (n > 0) {
        size_t block = n < kAdlerMax ? n : kAdlerMax;
        n -= block;
        for (; block >= 16; block -= 16, p += 16) {
            for (int i = 0; i < 16; ++i) {
                s1 += p[i];
                s2 += s1;
            }
        }
        for (; block > 0; --block) {
            s1 += *p++;
            s2 += s1;
        }
        s1 %= kAdlerBase;
        s2 %= kAdlerBase;
    }
    return (s2 << 16) | s1;
}

#ifdef PNG_X86
__attribute__((target("avx2"))) inline uint64_t Sum32x8(__m256i v) {
    const __m128i lo = _mm256_castsi256_si128(v);
    const __m128i hi = _mm256_extracti128_si256(v, 1);
    alignas(16) uint32_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4), hi);
    uint64_t sum = 0;
    for (uint32_t lane : lanes) sum += lane;
    return sum;
}

__attribute__((target("avx2"))) uint32_t Adler32Avx2(const uint8_t* p, size_t n) {
    uint64_t s1 = 1, s2 = 0;
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                             15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    while (n >= 32) {
        size_t blocks = n / 32;
        if (blocks > 172) blocks = 172;  // keeps every 32-bit lane far from overflow
        n -= blocks * 32;
        __m256i vs1 = zero, vs2 = zero, vs1Before = zero;
        s2 += s1 * 32 * blocks;
        for (size_t b = 0; b < blocks; ++b, p += 32) {
            const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            vs1Before = _mm256_add_epi32(vs1Before, vs1);
            vs1 = _mm256_add_epi32(vs1, _mm256_sad_epu8(d, zero));
            vs2 = _mm256_add_epi32(vs2, _mm256_madd_epi16(_mm256_maddubs_epi16(d, weights), ones));
        }
        s1 += Sum32x8(vs1);
        s2 += 32 * Sum32x8(vs1Before) + Sum32x8(vs2);
        s1 %= kAdlerBase;
        s2 %= kAdlerBase;
    }
    return Adler32Scalar(static_cast<uint32_t>(s1), static_cast<uint32_t>(s2), p, n);
}
#endif

}  // namespace

uint32_t PngCrc32(const uint8_t* bytes, size_t count) {
    uint32_t c = 0xFFFFFFFFu;
    const uint8_t* p = bytes;
#ifdef PNG_X86
    if (count >= 64 && PngCpu().pclmul && PngCpu().sse41) {
        const size_t folded = count & ~size_t{15};
        c = Crc32Fold(c, p, folded);
        p += folded;
        count -= folded;
    }
#endif
    return Crc32TableImpl(c, p, count) ^ 0xFFFFFFFFu;
}

uint32_t PngAdler32(const uint8_t* bytes, size_t count) {
#ifdef PNG_X86
    if (PngCpu().avx2) return Adler32Avx2(bytes, count);
#endif
    return Adler32Scalar(1, 0, bytes, count);
}
