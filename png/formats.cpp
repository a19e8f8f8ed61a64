// The 27 output formats, the default format of each image type and the
// fifteen row converters (one whole row per call).
#include <cstring>

#include "png/png_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// Describes output pixel formats as packed codes and rewrites PNG rows into them. A code holds the
// colour type in its top byte, the bit depth in the next, 0x100 for a default format and a
// converter number in the low byte: 0x02100107 is colour type 2 at 16 bits, a default, with
// converter 7. The number beside it is the output's bits per pixel, here 24. Converter numbers are
// indexes into kPngRowConverters, so the format tables and that array have to stay in step.
const PngFormatInfo kPngFormats[27] = {
    {0x00010100, 1},  {0x00020000, 2},  {0x0002010B, 4},  {0x00040100, 4},  {0x00080100, 8},  {0x00100001, 16},
    {0x00100106, 8},  {0x0208010C, 24}, {0x02100002, 48}, {0x02100107, 24}, {0x03010100, 1},  {0x03020000, 2},
    {0x0302010B, 4},  {0x03040100, 4},  {0x03080100, 8},  {0x04080000, 16}, {0x04080106, 8},  {0x04100001, 32},
    {0x04100005, 16}, {0x04100006, 16}, {0x0410010A, 8},  {0x0608010E, 32}, {0x0608010D, 24}, {0x06100004, 64},
    {0x06100003, 48}, {0x06100109, 32}, {0x06100108, 24},
};

namespace {
// Converter of the default format, keyed by (bit depth << 8) | colour type;
// every other pair copies.
struct DefaultConverter {
    uint16_t key;
    uint8_t converter;
};
const DefaultConverter kDefaultConverters[9] = {
    {0x0200, 11}, {0x1000, 6}, {0x0802, 12}, {0x1002, 7}, {0x0203, 11},
    {0x0804, 6},  {0x1004, 10}, {0x0806, 14}, {0x1006, 9},
};
}  // namespace

// The whole code has to match: a known colour type and depth with an unlisted converter still
// gives null. The result points into the constant table, so nobody frees it.
const PngFormatInfo* PngFindFormat(PngFormat code) {
    for (const PngFormatInfo& f : kPngFormats)
        if (f.code == code) return &f;
    return nullptr;
}

// For 8-bit colour type 6 the key is 0x0806, the converter 14 and the code 0x0608010E. The pair is
// not checked: 4 bits with colour type 2 gives 0x02040100, which PngFindFormat does not find.
PngFormat PngDefaultFormat(unsigned colorType, unsigned bitDepth) {
    const unsigned key = (bitDepth << 8) | colorType;
    unsigned converter = 0;
    for (const DefaultConverter& d : kDefaultConverters)
        if (d.key == key) converter = d.converter;
    return (static_cast<PngFormat>(colorType) << 24) | (static_cast<PngFormat>(bitDepth) << 16) | 0x100 | converter;
}

// Rounds up to whole bytes, then to a multiple of four: 5 pixels of 24 bits take 15 bytes and a
// stride of 16. The product is formed in 64 bits because width times outBits can exceed 32.
uint64_t PngOutStride(uint32_t width, unsigned outBits) {
    const uint64_t bytes = (static_cast<uint64_t>(width) * outBits + 7) / 8;
    return (bytes + 3) & ~uint64_t{3};
}

// --- Row converters: source row (first byte, length), destination; each
// returns the end of what it wrote. ---------------------------------------------

uint8_t* RowCopy(const uint8_t* src, size_t length, uint8_t* dst) {
    std::memcpy(dst, src, length);
    return dst + length;
}

// Most converters pick bytes: each source pixel of kIn bytes gives the
// bytes at the offsets kPick, in that order (a 16-bit sample's high byte
// first in PNG, low first in a bitmap; 8 bits keep the high byte).
namespace {
template <size_t kIn, uint8_t... kPick>
uint8_t* PickBytes(const uint8_t* src, size_t length, uint8_t* dst) {
    // The offsets are compile-time constants, and their number is the size of an output pixel.
    constexpr uint8_t pick[] = {kPick...};
    constexpr size_t kOut = sizeof pick;
    // The division drops an incomplete pixel at the end of the row. Source and destination must
    // not overlap: in a swap, the first byte written would replace one still to be read.
    for (size_t n = length / kIn; n > 0; --n, src += kIn, dst += kOut)
        for (size_t k = 0; k < kOut; ++k) dst[k] = src[pick[k]];
    return dst;
}
}  // namespace

uint8_t* RowSwap16(const uint8_t* src, size_t length, uint8_t* dst) { return PickBytes<2, 1, 0>(src, length, dst); }

uint8_t* RowRgb16ToBgr16(const uint8_t* src, size_t length, uint8_t* dst) {
    return PickBytes<6, 5, 4, 3, 2, 1, 0>(src, length, dst);
}

// Offsets 6 and 7, the alpha sample, are left out.
uint8_t* RowRgba16ToBgr16(const uint8_t* src, size_t length, uint8_t* dst) {
    return PickBytes<8, 5, 4, 3, 2, 1, 0>(src, length, dst);
}

uint8_t* RowRgba16ToBgra16(const uint8_t* src, size_t length, uint8_t* dst) {
    return PickBytes<8, 5, 4, 3, 2, 1, 0, 7, 6>(src, length, dst);
}

uint8_t* RowGa16ToGray16(const uint8_t* src, size_t length, uint8_t* dst) {
    return PickBytes<4, 1, 0>(src, length, dst);
}

// Serves more than one layout: 16-bit grey keeps its high bytes, 8-bit grey with alpha keeps the
// grey, and 16-bit grey with alpha becomes 8-bit grey with alpha.
uint8_t* RowEvery2ndByte(const uint8_t* src, size_t length, uint8_t* dst) { return PickBytes<2, 0>(src, length, dst); }

uint8_t* RowRgb16ToBgr8(const uint8_t* src, size_t length, uint8_t* dst) {
    return PickBytes<6, 4, 2, 0>(src, length, dst);
}

uint8_t* RowRgba16ToBgr8(const uint8_t* src, size_t length, uint8_t* dst) {
    return PickBytes<8, 4, 2, 0>(src, length, dst);
}

uint8_t* RowRgba16ToBgra8(const uint8_t* src, size_t length, uint8_t* dst) {
    return PickBytes<8, 4, 2, 0, 6>(src, length, dst);
}

// Of a 16-bit grey and alpha pixel, only the high byte of the grey remains.
uint8_t* RowEvery4thByte(const uint8_t* src, size_t length, uint8_t* dst) { return PickBytes<4, 0>(src, length, dst); }

// Each source byte holds four pixels, the leftmost in the top bits, and becomes two bytes: 0x1B
// (0, 1, 2, 3) gives 0x01 0x23. Values are not scaled, so 3 stays 3. Two bytes are written even
// for a last source byte that is only partly used, so dst needs twice length.
uint8_t* RowExpand2To4(const uint8_t* src, size_t length, uint8_t* dst) {
    for (size_t n = length; n > 0; --n, ++src, dst += 2) {
        const unsigned b = *src;
        dst[0] = static_cast<uint8_t>(((b >> 6) << 4) | ((b >> 4) & 3));
        dst[1] = static_cast<uint8_t>((((b >> 2) & 3) << 4) | (b & 3));
    }
    return dst;
}

uint8_t* RowRgbToBgr(const uint8_t* src, size_t length, uint8_t* dst) { return PickBytes<3, 2, 1, 0>(src, length, dst); }

uint8_t* RowRgbaToBgr(const uint8_t* src, size_t length, uint8_t* dst) {
    return PickBytes<4, 2, 1, 0>(src, length, dst);
}

#if defined(__x86_64__) || defined(__i386__)
// Four pixels a step with one byte shuffle.
__attribute__((target("ssse3"))) static size_t RgbaToBgraSsse3(const uint8_t* src, size_t pixels, uint8_t* dst) {
    // Entry k names the source byte that lands at output byte k; alpha (3, 7, 11, 15) stays in
    // place.
    const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    size_t i = 0;
    // Stops before a partial group, since each step reads and writes 16 bytes; the caller finishes
    // the up to three pixels left.
    for (; i + 4 <= pixels; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), _mm_shuffle_epi8(v, order));
    }
    return i;
}
#endif

uint8_t* RowRgbaToBgra(const uint8_t* src, size_t length, uint8_t* dst) {
    size_t n = length / 4;
#if defined(__x86_64__) || defined(__i386__)
    // Asked once and kept for later rows. The shuffle function is built for SSSE3 whatever the
    // rest of the program targets, so it may run only behind this test.
    static const bool ssse3 = PngCpu().ssse3;
    if (ssse3) {
        const size_t done = RgbaToBgraSsse3(src, n, dst);
        src += 4 * done;
        dst += 4 * done;
        n -= done;
    }
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Whole pixels as words: swap bytes 0 and 2, keep 1 and 3.
    for (; n > 0; --n, src += 4, dst += 4) {
        uint32_t v;
        std::memcpy(&v, src, 4);
        // Bytes 11 22 33 44 load as 0x44332211 and become 0x44112233, stored as 33 22 11 44. This
        // holds only in little-endian order, hence the byte-wise branch below.
        v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
        std::memcpy(dst, &v, 4);
    }
    return dst;
#else
    return PickBytes<4, 2, 1, 0, 3>(src, 4 * n, dst);
#endif
}

// The position is the converter number used in the format codes, so a new converter goes at the
// end; reordering would change what existing codes mean.
const PngRowConverter kPngRowConverters[15] = {
    RowCopy,         RowSwap16,       RowRgb16ToBgr16, RowRgba16ToBgr16, RowRgba16ToBgra16,
    RowGa16ToGray16, RowEvery2ndByte, RowRgb16ToBgr8,  RowRgba16ToBgr8,  RowRgba16ToBgra8,
    RowEvery4thByte, RowExpand2To4,   RowRgbToBgr,     RowRgbaToBgr,     RowRgbaToBgra,
};
