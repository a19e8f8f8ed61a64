// CRC-32 by folding against the table CRC, its twin, and the folding
// constants recomputed here by other arithmetic than the decoder's.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "png/checksum_testing.h"
#include "png/png_internal.h"
#include "tests/png/png_builder.h"

using namespace pngtest;

namespace {

// The CRC-32 polynomial of PNG (ISO 3309) in its plain order, x^32 omitted:
// x^26 + x^23 + x^22 + x^16 + x^12 + x^11 + x^10 + x^8 + x^7 + x^5 + x^4 + x^2 + x + 1.
const uint64_t kPoly = 0x04C11DB7u;

// Carry-less product of two polynomials of degree below 64 (bit j: x^j),
// as high and low 64 bits.
void ClMul(uint64_t a, uint64_t b, uint64_t* hi, uint64_t* lo) {
    *hi = *lo = 0;
    for (unsigned i = 0; i < 64; ++i)
        if ((b >> i) & 1) {
            *lo ^= a << i;
            if (i) *hi ^= a >> (64 - i);
        }
}

// a mod P for a of degree below 64.
uint64_t ModP(uint64_t a) {
    for (int bit = 63; bit >= 32; --bit)
        if ((a >> bit) & 1) a ^= ((uint64_t{1} << 32) | kPoly) << (bit - 32);
    return a;
}

// x^k mod P by squaring and multiplying.
uint64_t XPow(unsigned k) {
    uint64_t result = 1, base = 2;  // 1 and x
    for (; k; k >>= 1) {
        uint64_t hi, lo;
        if (k & 1) {
            ClMul(result, base, &hi, &lo);
            result = ModP(lo);  // both factors below degree 32: hi is 0
        }
        ClMul(base, base, &hi, &lo);
        base = ModP(lo);
    }
    return result;
}

uint64_t Reflect(uint64_t v, unsigned bits) {
    uint64_t r = 0;
    for (unsigned i = 0; i < bits; ++i)
        if ((v >> i) & 1) r |= uint64_t{1} << (bits - 1 - i);
    return r;
}

Bytes Noise(size_t n, uint32_t seed) {
    Bytes b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    return b;
}

}  // namespace

TEST(PngCrc32, FoldingConstantsFollowFromThePolynomial) {
    const PngCrcFoldConstants& k = kPngCrcFold;
    const std::pair<unsigned, uint64_t> powers[] = {{543, k.x543}, {479, k.x479}, {159, k.x159}, {95, k.x95}, {63, k.x63}};
    for (const auto& [power, value] : powers) EXPECT_EQ(value, Reflect(XPow(power), 32)) << "x^" << power;
    const uint64_t p33 = (uint64_t{1} << 32) | kPoly;
    EXPECT_EQ(k.poly, Reflect(p33, 33));
    // mu * P = x^64 + (x^64 mod P): the quotient of the division.
    const uint64_t mu = Reflect(k.barrett, 33);
    uint64_t hi, lo;
    ClMul(mu, p33, &hi, &lo);
    EXPECT_EQ(hi, 1u);
    EXPECT_EQ(lo >> 32, 0u);
    EXPECT_EQ(lo, XPow(64));
}

TEST(PngCrc32, FoldingAndTableAgreeOnEveryLengthAndAlignment) {
    if (!PngCrc32FoldAvailable()) GTEST_SKIP() << "this CPU has no carry-less multiplication";
    const Bytes data = Noise(4096 + 16, 7);
    uint32_t state = 0xFFFFFFFFu;
    int compared = 0;
    for (size_t off = 0; off < 16; ++off)
        for (size_t n = 64; n <= 4096; n += 16, state = state * 2654435761u + 1) {
            const uint8_t* p = data.data() + off;
            ASSERT_EQ(PngCrc32Fold(state, p, n), PngCrc32Table(state, p, n)) << "offset " << off << " length " << n;
            ++compared;
        }
    EXPECT_EQ(compared, 16 * 253);
    // A whole large block, and the registers that lanes of zeros and ones give.
    const Bytes big = Noise(1 << 20, 11);
    EXPECT_EQ(PngCrc32Fold(0xFFFFFFFFu, big.data(), big.size()), PngCrc32Table(0xFFFFFFFFu, big.data(), big.size()));
    for (uint8_t fill : {0x00, 0xFF, 0x80, 0x01}) {
        const Bytes same(1024, fill);
        for (uint32_t s : {0u, 0xFFFFFFFFu, 0x80000000u, 1u})
            EXPECT_EQ(PngCrc32Fold(s, same.data(), same.size()), PngCrc32Table(s, same.data(), same.size()));
    }
}

TEST(PngCrc32, EveryLengthAgainstTheBitwiseReference) {
    // Both ways of PngCrc32 meet the same lengths: under VEXLOR_CPU=plain
    // the table does every byte.
    const Bytes data = Noise(700, 3);
    for (size_t off = 0; off < 16; ++off)
        for (size_t n = 0; n + off <= data.size(); ++n)
            ASSERT_EQ(PngCrc32(data.data() + off, n), RefCrc32(data.data() + off, n)) << "offset " << off << " length " << n;
}
