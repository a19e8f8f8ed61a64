// The two ways of the CRC-32 of PNG's chunks: eight constant tables
// (slice-by-8) and carry-less multiplication (folding), with the folding
// constants. Internal to the decoder: checksum.cpp builds PngCrc32 on them,
// and the test hooks (checksum_testing.cpp) hand them to the tests that hold
// one against the other.
// Each file that includes this has its own copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "png/png_internal.h"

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


// --- CRC-32 by carry-less multiplication ------------------------------------
//
// The folding method of Gopal et al., "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ Instruction" (Intel, 2009), worked out here for
// the bit-reflected CRC of PNG.
//
// The CRC register after a message M is M * x^32 mod P. Bytes are taken
// least significant bit first, so a 16-byte block loaded as a little-endian
// 128-bit number v holds its 128-bit polynomial A reflected: bit i of v is
// the coefficient of x^(127 - i). The low half of v is the upper half H of A
// (A = H * x^64 + L), the high half is L.
//
// Folding. A block followed by T more bits of message contributes
// A * x^T = H * x^(T+64) + L * x^T, and modulo P each power of x may be
// replaced by its 32-bit remainder. A carry-less product of a reflected
// 64-bit number with a reflected 32-bit one is the reflected product,
// 95 bits wide: read as a 128-bit block it is the product times x^33. So
//   fold_T(v) = clmul(v.low, x^(T+31) mod P) ^ clmul(v.high, x^(T-33) mod P)
// is a 128-bit block congruent to A * x^T, to be added to the block T bits
// further on. Four blocks in flight fold over T = 512 bits; they are then
// folded into one over T = 128, as is every further 16-byte block.
//
// The last block R leaves R * x^32 mod P to compute:
//   1. R * x^32 = H * x^96 + L * x^32. H * x^96 becomes H * (x^95 mod P),
//      one clmul (the times-x of the reflected product supplies the 96th
//      power); L * x^32 is v.high itself, read 96 bits wide. 96 bits left.
//   2. The top 32 of those bits, W * x^64, become W * (x^63 mod P) in the
//      same way; added to the low 64 bits, 64 bits are left.
//   3. Barrett reduction of that 64-bit U: with mu = x^64 div P,
//      q = (floor(U / x^32) * mu) div x^32 is exactly U div P, and the
//      remainder is the low 32 bits of U + q * P.
//
// All constants are computed below from the polynomial alone.

constexpr uint32_t kCrcPolyReflected = 0xEDB88320u;  // x^32 + ... + 1 without x^32, reflected

// x^k mod P, reflected (bit 31 - j is the coefficient of x^j): multiplying
// by x shifts right, and an x^32 that falls out is replaced by P - x^32.
constexpr uint64_t XPowModP(unsigned k) {
    uint32_t r = 0x80000000u;  // 1
    for (unsigned i = 0; i < k; ++i) r = (r >> 1) ^ ((r & 1u) ? kCrcPolyReflected : 0u);
    return r;
}

constexpr uint64_t Reflect(uint64_t v, unsigned bits) {
    uint64_t r = 0;
    for (unsigned i = 0; i < bits; ++i) r |= ((v >> i) & 1u) << (bits - 1 - i);
    return r;
}

// P with its x^32 term, 33 bits, reflected: bit 0 is x^32.
constexpr uint64_t kPolyReflected33 = (uint64_t{kCrcPolyReflected} << 1) | 1u;

// mu = x^64 div P by long division in the plain (unreflected) order, then
// reflected over 33 bits like P.
constexpr uint64_t BarrettQuotient() {
    const uint64_t p = Reflect(kPolyReflected33, 33);  // bit j: x^j
    uint64_t rem = uint64_t{1} << 32;  // the top 33 bits of x^64
    uint64_t q = 0;
    for (int i = 32; i >= 0; --i) {
        if (rem & (uint64_t{1} << 32)) {
            q |= uint64_t{1} << i;
            rem ^= p;
        }
        rem <<= 1;  // the next (zero) bit of the dividend
    }
    return Reflect(q, 33);
}

constexpr PngCrcFoldConstants kCrcFold = {
    XPowModP(512 + 31), XPowModP(512 - 33), XPowModP(128 + 31), XPowModP(128 - 33),
    XPowModP(63),       BarrettQuotient(),  kPolyReflected33,
};

#ifdef PNG_X86
__attribute__((target("pclmul,sse4.1"))) inline __m128i Block(const uint8_t* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// fold_T(v) added to next; k holds the constant for v.low in its low half
// and the one for v.high in its high half.
__attribute__((target("pclmul,sse4.1"))) inline __m128i FoldInto(__m128i v, __m128i k, __m128i next) {
    const __m128i fromHigh = _mm_clmulepi64_si128(v, k, 0x00);  // v.low * x^(T+31)
    const __m128i fromLow = _mm_clmulepi64_si128(v, k, 0x11);   // v.high * x^(T-33)
    return _mm_xor_si128(next, _mm_xor_si128(fromHigh, fromLow));
}

// The register after state and n bytes; n >= 64 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) inline uint32_t Crc32Fold(uint32_t state, const uint8_t* p, size_t n) {
    const PngCrcFoldConstants& k = kCrcFold;
    const __m128i by512 = _mm_set_epi64x(static_cast<long long>(k.x479), static_cast<long long>(k.x543));
    const __m128i by128 = _mm_set_epi64x(static_cast<long long>(k.x95), static_cast<long long>(k.x159));
    // The register so far is the first 32 bits of the message's remainder:
    // it is added to the first four bytes.
    __m128i a = _mm_xor_si128(Block(p), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i b = Block(p + 16);
    __m128i c = Block(p + 32);
    __m128i d = Block(p + 48);
    const uint8_t* const end = p + n;
    for (p += 64; end - p >= 64; p += 64) {
        a = FoldInto(a, by512, Block(p));
        b = FoldInto(b, by512, Block(p + 16));
        c = FoldInto(c, by512, Block(p + 32));
        d = FoldInto(d, by512, Block(p + 48));
    }
    __m128i r = FoldInto(FoldInto(FoldInto(a, by128, b), by128, c), by128, d);
    for (; p < end; p += 16) r = FoldInto(r, by128, Block(p));

    // 1. 128 bits to 96: H * (x^95 mod P) + L * x^32.
    const __m128i k95 = _mm_cvtsi64_si128(static_cast<long long>(k.x95));
    __m128i w = _mm_xor_si128(_mm_clmulepi64_si128(r, k95, 0x00), _mm_srli_si128(r, 8));
    // 2. 96 bits to 64: the top 32 (the low bits of w) times x^63 mod P.
    const __m128i low32 = _mm_setr_epi32(-1, 0, 0, 0);
    const __m128i k63 = _mm_cvtsi64_si128(static_cast<long long>(k.x63));
    const __m128i u = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(w, low32), k63, 0x00), _mm_srli_si128(w, 4));
    // 3. Barrett: q from the top 32 bits of u, then u + q * P.
    const __m128i mu = _mm_cvtsi64_si128(static_cast<long long>(k.barrett));
    const __m128i poly = _mm_cvtsi64_si128(static_cast<long long>(k.poly));
    const __m128i q = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(u, low32), mu, 0x00), low32);
    const __m128i rem = _mm_xor_si128(u, _mm_clmulepi64_si128(q, poly, 0x00));
    return static_cast<uint32_t>(_mm_extract_epi32(rem, 1));
}
#endif

inline uint32_t Crc32TableImpl(uint32_t c, const uint8_t* p, size_t count) {
    for (; count >= 8; count -= 8, p += 8) {
        const uint32_t a = Load32LE(p) ^ c;
        const uint32_t b = Load32LE(p + 4);
        c = kCrc.t[7][a & 0xFF] ^ kCrc.t[6][(a >> 8) & 0xFF] ^ kCrc.t[5][(a >> 16) & 0xFF] ^ kCrc.t[4][a >> 24] ^
            kCrc.t[3][b & 0xFF] ^ kCrc.t[2][(b >> 8) & 0xFF] ^ kCrc.t[1][(b >> 16) & 0xFF] ^ kCrc.t[0][b >> 24];
    }
    for (; count > 0; --count) c = kCrc.t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

}  // namespace
