// CRC-32 (chunks) and Adler-32 (the zlib trailer).
//
// CRC-32: reflected polynomial 0xEDB88320, initial value and final
// complement 0xFFFFFFFF; eight bytes per step with eight constant tables
// (slice-by-8). Adler-32: sums modulo 65521, 32 bytes per step with AVX2 when
// the CPU has it, else 16 bytes per step in plain code.
#include <cstring>

#include "png/PngInternal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PNG_X86 1
#endif

namespace {

struct CrcTables {
    uint32_t t[8][256];
};

constexpr CrcTables MakeCrcTables() {
    CrcTables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables.t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int s = 1; s < 8; ++s) tables.t[s][i] = (tables.t[s - 1][i] >> 8) ^ tables.t[0][tables.t[s - 1][i] & 0xFF];
    return tables;
}

constexpr CrcTables kCrc = MakeCrcTables();

inline uint32_t Load32LE(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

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

#ifdef PNG_X86
// Folding 64 bytes at a time with carry-less multiplication, then a Barrett
// reduction to 32 bits. The constants are powers of x modulo the (bit
// reflected) CRC-32 polynomial: x^(4*128+32), x^(4*128-32) for the 64-byte
// fold, x^(128+32), x^(128-32) for the 16-byte fold, x^64 for the last
// step, then the polynomial and its Barrett quotient. Takes and returns the
// inner state (before the final complement); n >= 64 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const uint8_t* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}
// x times the two constants of k (low and high halves), plus next.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t Crc32Fold(uint32_t state, const uint8_t* p, size_t n) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; n -= 64, p += 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    for (; n >= 16; n -= 16, p += 16) x1 = fold(x1, k3k4, load(p));
    // 128 bits to 64.
    __m128i x2b = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
    x2b = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, low32);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k5, 0x00), x2b);
    // Barrett reduction to 32 bits.
    x2b = _mm_and_si128(x1, low32);
    x2b = _mm_clmulepi64_si128(x2b, poly, 0x10);
    x2b = _mm_and_si128(x2b, low32);
    x2b = _mm_clmulepi64_si128(x2b, poly, 0x00);
    x1 = _mm_xor_si128(x1, x2b);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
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
    for (; count >= 8; count -= 8, p += 8) {
        const uint32_t a = Load32LE(p) ^ c;
        const uint32_t b = Load32LE(p + 4);
        c = kCrc.t[7][a & 0xFF] ^ kCrc.t[6][(a >> 8) & 0xFF] ^ kCrc.t[5][(a >> 16) & 0xFF] ^ kCrc.t[4][a >> 24] ^
            kCrc.t[3][b & 0xFF] ^ kCrc.t[2][(b >> 8) & 0xFF] ^ kCrc.t[1][(b >> 16) & 0xFF] ^ kCrc.t[0][b >> 24];
    }
    for (; count > 0; --count) c = kCrc.t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint32_t PngAdler32(const uint8_t* bytes, size_t count) {
#ifdef PNG_X86
    if (PngCpu().avx2) return Adler32Avx2(bytes, count);
#endif
    return Adler32Scalar(1, 0, bytes, count);
}
