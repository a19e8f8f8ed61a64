// Scanline reconstruction: the five filters reversed, each row converted to
// the output format, Adam7 passes placed at their final pixels.
#include <cstring>

#include "png/png_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The predictor without branches: pa = |b - c|, pb = |a - c|, pc = |a + b - 2c|;
// a if pa is smallest, else b if pb <= pc, else c.
inline uint8_t Paeth(unsigned a, unsigned b, unsigned c) {
    const int ia = static_cast<int>(a), ib = static_cast<int>(b), ic = static_cast<int>(c);
    const int pa0 = ib - ic, pb0 = ia - ic;
    const int pa = pa0 < 0 ? -pa0 : pa0;
    const int pb = pb0 < 0 ? -pb0 : pb0;
    const int pc0 = pa0 + pb0;
    const int pc = pc0 < 0 ? -pc0 : pc0;
    const unsigned bc = pb <= pc ? b : c;
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : bc);
}

#if defined(__SSE2__)
inline __m128i Load4(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
}

inline __m128i Abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

inline __m128i Select(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// Paeth with a previous row for 3- and 4-byte pixels: one pixel at a time,
// its bytes side by side in 16-bit lanes. Returns the bytes done.
size_t PaethPixels(const uint8_t* f, const uint8_t* prev, uint8_t* row, size_t n, unsigned d) {
    __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
    const __m128i low = _mm_set1_epi16(0xFF);
    size_t j = 0;
    // Four bytes are read and written per pixel: stop before the last
    // 3-byte pixel of the row.
    for (; j + 4 <= n; j += d) {
        const __m128i b = Load4(prev + j);
        const __m128i x = Load4(f + j);
        const __m128i pa0 = _mm_sub_epi16(b, c), pb0 = _mm_sub_epi16(a, c);
        const __m128i pa = Abs16(pa0), pb = Abs16(pb0), pc = Abs16(_mm_add_epi16(pa0, pb0));
        const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
        __m128i pred = Select(_mm_cmpeq_epi16(smallest, pc), c, b);
        pred = Select(_mm_cmpeq_epi16(smallest, pb), b, pred);
        pred = Select(_mm_cmpeq_epi16(smallest, pa), a, pred);
        a = _mm_and_si128(_mm_add_epi16(x, pred), low);
        const int32_t out = _mm_cvtsi128_si32(_mm_packus_epi16(a, a));
        std::memcpy(row + j, &out, 4);
        c = b;
    }
    return j;
}

// Average with a previous row for 3- and 4-byte pixels, one pixel at a time.
size_t AveragePixels(const uint8_t* f, const uint8_t* prev, uint8_t* row, size_t n, unsigned d) {
    __m128i a = _mm_setzero_si128();
    const __m128i low = _mm_set1_epi16(0xFF);
    size_t j = 0;
    for (; j + 4 <= n; j += d) {
        const __m128i b = Load4(prev + j);
        const __m128i x = Load4(f + j);
        a = _mm_and_si128(_mm_add_epi16(x, _mm_srli_epi16(_mm_add_epi16(a, b), 1)), low);
        const int32_t out = _mm_cvtsi128_si32(_mm_packus_epi16(a, a));
        std::memcpy(row + j, &out, 4);
    }
    return j;
}
#endif

int Fail(PngImage* image, uint32_t code) {
    image->errorCode = code;
    return 0;
}

#if defined(__SSE2__)
bool UseSse2() {
    static const bool sse2 = PngCpu().sse2;
    return sse2;
}
#endif

// The filters reversed, one row each: src the filtered bytes, up the row
// above, out the row; n bytes, d the bytes of a pixel (1 below 8 bits). The
// row never overlaps its sources; saying so lets the compiler use vector
// code for the byte-parallel filters.

void UnfilterSub(const uint8_t* __restrict src, uint8_t* __restrict out, size_t n, unsigned d) {
    if (d == 1) {
        // The left byte stays in a register.
        uint8_t left = 0;
        for (size_t j = 0; j < n; ++j) out[j] = left = static_cast<uint8_t>(src[j] + left);
        return;
    }
    std::memcpy(out, src, d < n ? d : n);
    for (size_t j = d; j < n; ++j) out[j] = static_cast<uint8_t>(src[j] + out[j - d]);
}

void UnfilterUp(const uint8_t* __restrict src, const uint8_t* __restrict up, uint8_t* __restrict out, size_t n) {
    for (size_t j = 0; j < n; ++j) out[j] = static_cast<uint8_t>(src[j] + up[j]);
}

// Average of the left byte and the one above (0 where there is none).
void UnfilterAverage(const uint8_t* __restrict src, const uint8_t* __restrict up, uint8_t* __restrict out, size_t n,
                     unsigned d) {
    const size_t lead = d < n ? d : n;
    if (up == nullptr) {
        std::memcpy(out, src, lead);
        for (size_t j = d; j < n; ++j) out[j] = static_cast<uint8_t>(src[j] + (out[j - d] >> 1));
        return;
    }
    if (d == 1) {
        unsigned left = 0;
        for (size_t j = 0; j < n; ++j) out[j] = static_cast<uint8_t>(left = static_cast<uint8_t>(src[j] + ((left + up[j]) >> 1)));
        return;
    }
    size_t done = 0;
#if defined(__SSE2__)
    if (UseSse2() && (d == 3 || d == 4)) done = AveragePixels(src, up, out, n, d);
#endif
    for (size_t j = done; j < lead; ++j) out[j] = static_cast<uint8_t>(src[j] + (up[j] >> 1));
    for (size_t j = done > d ? done : d; j < n; ++j)
        out[j] = static_cast<uint8_t>(src[j] + ((static_cast<unsigned>(out[j - d]) + up[j]) >> 1));
}

// Paeth with a row above (a first row predicts from the left byte alone:
// that is Sub).
void UnfilterPaeth(const uint8_t* __restrict src, const uint8_t* __restrict up, uint8_t* __restrict out, size_t n,
                   unsigned d) {
    if (d == 1) {
        // Left and upper left stay in registers.
        unsigned a = 0, c = 0;
        for (size_t j = 0; j < n; ++j) {
            const unsigned b = up[j];
            a = static_cast<uint8_t>(src[j] + Paeth(a, b, c));
            out[j] = static_cast<uint8_t>(a);
            c = b;
        }
        return;
    }
    size_t done = 0;
#if defined(__SSE2__)
    if (UseSse2() && (d == 3 || d == 4)) done = PaethPixels(src, up, out, n, d);
#endif
    // Left and upper left are 0 for the first pixel: the predictor is the
    // byte above.
    const size_t lead = d < n ? d : n;
    for (size_t j = done; j < lead; ++j) out[j] = static_cast<uint8_t>(src[j] + up[j]);
    for (size_t j = done > d ? done : d; j < n; ++j)
        out[j] = static_cast<uint8_t>(src[j] + Paeth(out[j - d], up[j], up[j - d]));
}

}  // namespace

int PngUnfilterRow(unsigned filterType, const uint8_t* f, const uint8_t* prev, uint8_t* row, size_t n,
                   unsigned d) {
    switch (filterType) {
        case 0:
            std::memcpy(row, f, n);
            return 1;
        case 1:
            UnfilterSub(f, row, n, d);
            return 1;
        case 2:
            if (prev == nullptr)
                std::memcpy(row, f, n);
            else
                UnfilterUp(f, prev, row, n);
            return 1;
        case 3:
            UnfilterAverage(f, prev, row, n, d);
            return 1;
        case 4:
            if (prev == nullptr)
                UnfilterSub(f, row, n, d);  // above and upper left are 0
            else
                UnfilterPaeth(f, prev, row, n, d);
            return 1;
        default:
            return 0;
    }
}

// --- Placing Adam7 pass rows --------------------------------------------------
// Pixel i of a converted pass row belongs in column x0 + i * dx. The routines
// below 8 bits OR into a cleared output; they place every pixel slot of the
// source bytes (filler bits too) and stop at the end of the source or of the
// output row.

namespace {

template <unsigned Bits>
void ScatterSubByte(int pass, size_t outStride, const uint8_t* src, size_t length, uint8_t* outRow) {
    const unsigned i = static_cast<unsigned>(pass - 1);
    if (kAdam7Dx[i] == 1) {
        std::memcpy(outRow, src, length < outStride ? length : outStride);
        return;
    }
    const unsigned perByte = 8 / Bits;
    const unsigned mask = (1u << Bits) - 1;
    const size_t slots = length * perByte;
    size_t x = kAdam7X0[i];
    for (size_t k = 0; k < slots; ++k, x += kAdam7Dx[i]) {
        const size_t outByte = x / perByte;
        if (outByte >= outStride) return;
        const unsigned value = (src[k / perByte] >> (8 - Bits - Bits * (k % perByte))) & mask;
        outRow[outByte] |= static_cast<uint8_t>(value << (8 - Bits - Bits * (x % perByte)));
    }
}

}  // namespace

void ScatterPass1(int pass, unsigned, size_t outStride, const uint8_t* src, size_t length, uint8_t* outRow) {
    ScatterSubByte<1>(pass, outStride, src, length, outRow);
}

void ScatterPass2(int pass, unsigned, size_t outStride, const uint8_t* src, size_t length, uint8_t* outRow) {
    ScatterSubByte<2>(pass, outStride, src, length, outRow);
}

void ScatterPass4(int pass, unsigned, size_t outStride, const uint8_t* src, size_t length, uint8_t* outRow) {
    ScatterSubByte<4>(pass, outStride, src, length, outRow);
}

void ScatterPassBytes(int pass, unsigned outBits, size_t outStride, const uint8_t* src, size_t length,
                      uint8_t* outRow) {
    const unsigned i = static_cast<unsigned>(pass - 1);
    if (kAdam7Dx[i] == 1) {
        std::memcpy(outRow, src, length < outStride ? length : outStride);
        return;
    }
    const size_t b = outBits / 8;
    const size_t step = kAdam7Dx[i] * b;
    uint8_t* dst = outRow + kAdam7X0[i] * b;
    for (size_t n = length / b; n > 0; --n, src += b, dst += step) std::memcpy(dst, src, b);
}

// --- The whole image ------------------------------------------------------------

namespace {

// The image's filtered rows in order, each reconstructed into one of two
// buffers that take turns (the row above stays in the other); a None row
// is used where it lies.
class FilteredRows {
public:
    FilteredRows(const uint8_t* data, uint8_t* pair, size_t pairSize, unsigned distance)
        : m_src(data), m_halves{pair, pair + pairSize / 2}, m_distance(distance) {}

    // The first row of the image, or of a pass, has no row above it.
    void StartPass() {
        m_prev = nullptr;
        m_next = 0;
    }

    // The next row, of `bytes` bytes; null for a filter type above 4.
    const uint8_t* Next(size_t bytes) {
        const unsigned type = m_src[0];
        const uint8_t* row = m_src + 1;
        m_src += 1 + bytes;
        if (type != 0) {
            uint8_t* out = m_halves[m_next];
            if (!PngUnfilterRow(type, row, m_prev, out, bytes, m_distance)) return nullptr;
            m_next ^= 1;
            row = out;
        }
        m_prev = row;
        return row;
    }

private:
    const uint8_t* m_src;
    uint8_t* const m_halves[2];
    const unsigned m_distance;
    const uint8_t* m_prev = nullptr;
    unsigned m_next = 0;
};

// A progressive image: each row converted into its output row.
bool PlaceRows(FilteredRows& rows, uint32_t height, size_t rowBytes, PngRowConverter convert, uint8_t* out,
               size_t outStride) {
    for (uint32_t r = 0; r < height; ++r, out += outStride) {
        const uint8_t* row = rows.Next(rowBytes);
        if (row == nullptr) return false;
        convert(row, rowBytes, out);
    }
    return true;
}

// An interlaced image: each pass row converted into passRow, then its
// pixels placed in their output rows.
bool PlacePasses(const PngImage* image, FilteredRows& rows, unsigned bpp, unsigned outBits, PngRowConverter convert,
                 uint8_t* output, size_t outStride, uint8_t* passRow) {
    void (*scatter)(int, unsigned, size_t, const uint8_t*, size_t, uint8_t*) =
        outBits == 1 ? ScatterPass1 : outBits == 2 ? ScatterPass2 : outBits == 4 ? ScatterPass4 : ScatterPassBytes;
    const unsigned mask = PngPassMask(image->width, image->height);
    if (outBits < 8) PngZeroBytes(output, outStride * image->height);
    for (int pass = 1; pass <= 7; ++pass) {
        if ((mask & (1u << (pass - 1))) == 0) continue;
        const uint32_t passRows = PngPassRows(image->height, pass);
        const size_t passBytes = static_cast<size_t>(PngRowBytes(PngPassWidth(image->width, pass), bpp));
        uint8_t* out = output + kAdam7Y0[pass - 1] * outStride;
        const size_t rowStep = kAdam7Dy[pass - 1] * outStride;
        rows.StartPass();
        for (uint32_t r = 0; r < passRows; ++r, out += rowStep) {
            const uint8_t* row = rows.Next(passBytes);
            if (row == nullptr) return false;
            const uint8_t* end = convert(row, passBytes, passRow);
            scatter(pass, outBits, outStride, passRow, static_cast<size_t>(end - passRow), out);
        }
    }
    return true;
}

}  // namespace

int PngReconstructRows(PngImage* image, uint8_t* output, PngFormat format) {
    const PngFormatInfo* info = PngFindFormat(format);
    if (info == nullptr) return Fail(image, PNG_ERR_BAD_FORMAT);
    const unsigned bpp = PngBitsPerPixel(image);
    const unsigned distance = bpp >= 8 ? bpp / 8 : 1;
    const size_t rowBytes = static_cast<size_t>(PngRowBytes(image->width, bpp));
    const size_t outStride = static_cast<size_t>(PngOutStride(image->width, info->outBits));
    const PngRowConverter convert = kPngRowConverters[format & 0xFF];

    const size_t pairSize = (2 * rowBytes + 16 + 7) & ~size_t{7};
    uint8_t* pair = static_cast<uint8_t*>(PngHeapAlloc(pairSize));
    if (pair == nullptr) return Fail(image, PNG_ERR_NO_MEMORY);
    FilteredRows rows(image->pixelData, pair, pairSize, distance);
    bool ok = true;
    if (image->interlace == 0) {
        ok = PlaceRows(rows, image->height, rowBytes, convert, output, outStride);
    } else {
        uint8_t* passRow = static_cast<uint8_t*>(PngHeapAlloc(outStride + 16));
        if (passRow == nullptr) {
            PngHeapFree(pair);
            return Fail(image, PNG_ERR_NO_MEMORY);
        }
        ok = PlacePasses(image, rows, bpp, info->outBits, convert, output, outStride, passRow);
        PngHeapFree(passRow);
    }
    PngHeapFree(pair);
    return ok ? 1 : Fail(image, PNG_ERR_BAD_DATA);
}
