// Bitmaps from decoded images: layout, colour tables, formats, both kinds.
// Runs natively and under wine against the real GDI.
#include <gtest/gtest.h>

#include <cstring>

#include "png/png_internal.h"
#include "tests/png/bitmap_probe.h"
#include "tests/png/png_builder.h"

using namespace pngtest;

namespace {

// One generated PNG taken through the decoder, with its source rows kept beside the result for
// comparison. The constructor cannot report a failure, so a test asserts ok before it uses image.
struct Decoded {
    RawImage img;
    std::vector<Bytes> rows;
    Bytes file;
    PngImage image;
    Decoded(const RawImage& i, uint32_t seed = 3, int filter = 5, Deflate mode = Deflate::Dynamic) : img(i) {
        rows = PatternRows(img, seed);
        file = MakePng(img, rows, filter, mode);
        PngInit(&image);
        // The decode is skipped when the load fails. PngInit has run by then in either case, so
        // the destructor always hands PngFree an initialised image.
        ok = PngLoadMemory(&image, file.data(), static_cast<uint32_t>(file.size())) && PngDecode(&image);
    }
    ~Decoded() { PngFree(&image); }
    // This initialiser runs before the constructor body, so it does not overwrite the result
    // stored there.
    bool ok = false;
};

RawImage Make(uint8_t colorType, uint8_t depth, uint32_t w, uint32_t h, uint8_t interlace = 0, unsigned paletteSize = 0) {
    RawImage img;
    img.colorType = colorType;
    img.bitDepth = depth;
    img.width = w;
    img.height = h;
    img.interlace = interlace;
    if (colorType == 3) {
        // Zero asks for the full palette of the depth, for example 16 entries at 4 bits.
        if (paletteSize == 0) paletteSize = 1u << depth;
        // The casts wrap: entry 85 has red 85 * 3 + 1 = 256, stored as 0. Green counts down from
        // 255 without repeating, so no two entries are alike and a wrong index shows as a wrong
        // colour.
        for (unsigned i = 0; i < paletteSize; ++i)
            img.palette.insert(img.palette.end(), {static_cast<uint8_t>(i * 3 + 1), static_cast<uint8_t>(255 - i),
                                                   static_cast<uint8_t>(i * 7)});
    }
    return img;
}

// Every pixel of the bitmap against the display rules.
void ExpectShows(HBITMAP b, const Decoded& d) {
    const std::vector<uint32_t> px = ProbeRgb(b, static_cast<int>(d.img.width), static_cast<int>(d.img.height));
    // ProbeRgb returns an empty vector on failure, so this check must come before px is indexed. A
    // failed ASSERT leaves just this helper; the calling test carries on and still deletes its
    // bitmap.
    ASSERT_EQ(px.size(), static_cast<size_t>(d.img.width) * d.img.height);
    for (uint32_t y = 0; y < d.img.height; ++y)
        for (uint32_t x = 0; x < d.img.width; ++x)
            ASSERT_EQ(px[static_cast<size_t>(y) * d.img.width + x], DisplayRgb(d.img, d.rows, x, y))
                << "pixel " << x << "," << y;
}

}  // namespace

TEST(PngBitmap, EveryImageKindShowsItsPixels) {
    // These are the 15 pairs of colour type and bit depth that PNG allows.
    const unsigned pairs[15][2] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                                   {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    // Small and odd sizes reach partly filled bytes, row padding and empty interlace passes: a 3x1
    // interlaced image has pixels in passes 1, 4 and 6 and none in the others.
    const uint32_t sizes[][2] = {{1, 1}, {3, 1}, {10, 7}, {33, 17}, {255, 3}};
    for (const auto& p : pairs)
        for (const auto& s : sizes)
            for (uint8_t interlace = 0; interlace < 2; ++interlace)
                for (int kind = 0; kind < 2; ++kind) {
                    SCOPED_TRACE(testing::Message() << "type " << p[0] << " depth " << p[1] << " " << s[0] << "x"
                                                    << s[1] << " interlace " << int(interlace) << " kind " << kind);
                    // The seed and the compression mode vary with the case instead of adding more
                    // loops. Type 2 at 33x17, for example, uses mode (33 + 2) % 4 = 3.
                    Decoded d(Make(static_cast<uint8_t>(p[0]), static_cast<uint8_t>(p[1]), s[0], s[1], interlace),
                              s[0] + p[1], 6, static_cast<Deflate>((s[0] + p[0]) % 4));
                    ASSERT_TRUE(d.ok);
                    HBITMAP b = PngCreateBitmap(&d.image, nullptr, PNG_FORMAT_DEFAULT, kind);
                    ASSERT_NE(b, nullptr);
                    ExpectShows(b, d);
                    PlatformDeleteBitmap(b);
                }
}

TEST(PngBitmap, RgbaTileIsA32BitTopDownSection) {
    Decoded d(Make(6, 8, 256, 256));
    ASSERT_TRUE(d.ok);
    HBITMAP b = PngCreateBitmap(&d.image, nullptr, PNG_FORMAT_DEFAULT, 0);
    const DibView v = ProbeDib(b);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.bitCount, 32);
    EXPECT_EQ(v.stride, 1024u);
    // Blue, green, red, alpha; the alpha is carried, not applied.
    for (uint32_t y : {0u, 100u, 255u})
        for (uint32_t x : {0u, 17u, 255u}) {
            const uint8_t* px = &v.bits[y * 1024 + x * 4];
            // The source row is red, green, blue, alpha, so bytes 0 and 2 change places in the
            // comparisons below.
            const uint8_t* src = &d.rows[y][x * 4];
            EXPECT_EQ(px[0], src[2]);
            EXPECT_EQ(px[1], src[1]);
            EXPECT_EQ(px[2], src[0]);
            EXPECT_EQ(px[3], src[3]);
        }
    PlatformDeleteBitmap(b);
}

TEST(PngBitmap, ColourTables) {
    {
        // The palette is shorter than the 256 entries of an 8-bit table; the loop below checks the
        // 200 given colours and leaves the rest open.
        Decoded d(Make(3, 8, 256, 256, 0, 200));
        ASSERT_TRUE(d.ok);
        HBITMAP b = PngCreateBitmap(&d.image, nullptr, PNG_FORMAT_DEFAULT, 0);
        const DibView v = ProbeDib(b);
        ASSERT_TRUE(v.ok);
        EXPECT_EQ(v.bitCount, 8);
        for (unsigned i = 0; i < 200; ++i) {
            // The unary plus promotes the byte to int, so a failure prints a number and not a
            // character.
            EXPECT_EQ(+v.colours[i].rgbRed, d.img.palette[3 * i]);
            EXPECT_EQ(+v.colours[i].rgbGreen, d.img.palette[3 * i + 1]);
            EXPECT_EQ(+v.colours[i].rgbBlue, d.img.palette[3 * i + 2]);
        }
        PlatformDeleteBitmap(b);
    }
    {
        // GDI has no 2-bit sections, so 2-bit grey is widened to 4 bits a pixel. Nine pixels end
        // in the middle of a byte both in the PNG row and in the bitmap row.
        Decoded d(Make(0, 2, 9, 2));
        ASSERT_TRUE(d.ok);
        HBITMAP b = PngCreateBitmap(&d.image, nullptr, PNG_FORMAT_DEFAULT, 0);
        const DibView v = ProbeDib(b);
        ASSERT_TRUE(v.ok);
        EXPECT_EQ(v.bitCount, 4);
        const uint8_t ramp[4] = {0, 85, 170, 255};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(+v.colours[i].rgbGreen, ramp[i]);
        // Each pixel keeps its value 0 to 3 as a 4-bit index.
        for (uint32_t x = 0; x < 9; ++x) {
            // Four pixels share a source byte, the first in the top bits: x = 5 reads byte 1
            // shifted right by 6 - 2 * 1 = 4.
            const unsigned value = (d.rows[1][x / 4] >> (6 - 2 * (x % 4))) & 3;
            // Two pixels share a bitmap byte, the even one in the high nibble: x = 5 reads the low
            // nibble of byte 2. Adding the stride selects the second row, so a wrong stride would
            // show too.
            const unsigned index = (v.bits[v.stride + x / 2] >> (x % 2 ? 0 : 4)) & 15;
            EXPECT_EQ(index, value) << x;
        }
        PlatformDeleteBitmap(b);
    }
    for (uint8_t type : {0, 4}) {
        // 16-bit grey and 8-bit grey with alpha both take two bytes a pixel, with the byte to show
        // first. That is why x * 2 below serves both.
        Decoded d(Make(type, type == 0 ? 16 : 8, 5, 2));
        ASSERT_TRUE(d.ok);
        HBITMAP b = PngCreateBitmap(&d.image, nullptr, PNG_FORMAT_DEFAULT, 0);
        const DibView v = ProbeDib(b);
        ASSERT_TRUE(v.ok);
        EXPECT_EQ(v.bitCount, 8);
        // The table must map each index to the same grey level; steps of 51 sample it at 0, 51,
        // 102, 153, 204 and 255, both ends included.
        for (int i = 0; i < 256; i += 51) EXPECT_EQ(v.colours[static_cast<size_t>(i)].rgbRed, i);
        // The high byte of a 16-bit grey sample; the grey of grey and alpha.
        for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(v.bits[x], d.rows[0][x * 2]);
        PlatformDeleteBitmap(b);
    }
}

TEST(PngBitmap, StridesAndAlternativeFormats) {
    {
        // One pixel of 24 bits is three bytes, the smallest row that needs padding to reach a
        // multiple of four.
        Decoded d(Make(2, 8, 1, 3));
        ASSERT_TRUE(d.ok);
        HBITMAP b = PngCreateBitmap(&d.image, nullptr, PNG_FORMAT_DEFAULT, 0);
        const DibView v = ProbeDib(b);
        EXPECT_EQ(v.bitCount, 24);
        EXPECT_EQ(v.stride, 4u);
        PlatformDeleteBitmap(b);
    }
    {
        Decoded d(Make(6, 16, 255, 2));
        ASSERT_TRUE(d.ok);
        HBITMAP b = PngCreateBitmap(&d.image, nullptr, PNG_FORMAT_DEFAULT, 0);
        const DibView v = ProbeDib(b);
        EXPECT_EQ(v.bitCount, 32);
        EXPECT_EQ(v.stride, 1020u);
        const uint8_t* last = &v.bits[v.stride + 254 * 4];
        // A source pixel is eight bytes, red, green, blue, alpha, each with its high byte first.
        // The high bytes are therefore at 0, 2, 4 and 6, and the bitmap takes them in the order 4,
        // 2, 0, 6.
        const uint8_t* src = &d.rows[1][254 * 8];
        EXPECT_EQ(last[0], src[4]);
        EXPECT_EQ(last[1], src[2]);
        EXPECT_EQ(last[2], src[0]);
        EXPECT_EQ(last[3], src[6]);
        PlatformDeleteBitmap(b);
    }
    {
        // 24-bit alternatives for RGBA images: blue, green, red, no alpha.
        for (auto [depth, code] : {std::pair<uint8_t, PngFormat>{8, 0x0608010D}, {16, 0x06100108}}) {
            Decoded d(Make(6, depth, 7, 3, 1));
            ASSERT_TRUE(d.ok);
            HBITMAP b = PngCreateBitmap(&d.image, nullptr, code, 0);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(ProbeDib(b).bitCount, 24);
            ExpectShows(b, d);
            PlatformDeleteBitmap(b);
        }
    }
    {
        // The default code asked for explicitly gives the same picture.
        Decoded d(Make(2, 8, 6, 4));
        ASSERT_TRUE(d.ok);
        HBITMAP a = PngCreateBitmap(&d.image, nullptr, PNG_FORMAT_DEFAULT, 0);
        HBITMAP b = PngCreateBitmap(&d.image, nullptr, 0x0208010C, 0);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(a, b);
        // This compares whole rows, padding included: six pixels are 18 bytes in a stride of 20.
        EXPECT_EQ(ProbeDib(a).bits, ProbeDib(b).bits);
        PlatformDeleteBitmap(a);
        // Each bitmap is independent of the other.
        EXPECT_TRUE(ProbeDib(b).ok);
        PlatformDeleteBitmap(b);
    }
}

TEST(PngBitmap, FormatsThatDoNotFit) {
    struct Row {
        uint8_t type, depth;
        PngFormat format;
    };
    const Row rows[] = {
        {2, 8, 0x0608010D},   // RGBA layout for an RGB image
        {6, 16, 0x06100004},  // a raw layout
        {6, 8, 0x0608010F},   // converter index 15
        {6, 8, 0x0608000E},   // bitmap-ready flag clear
        {0, 8, 0x00100106},   // wrong depth
        {0, 2, 0x00020000},   // raw 2-bit
        {3, 8, 0x00080100},   // wrong colour type
    };
    for (const Row& r : rows) {
        // The image itself decodes without error in each row of the table, so the refusal below
        // can come from the format code alone.
        Decoded d(Make(r.type, r.depth, 3, 3));
        ASSERT_TRUE(d.ok);
        const int before = LiveBitmaps();
        EXPECT_EQ(PngCreateBitmap(&d.image, nullptr, r.format, 0), nullptr) << std::hex << r.format;
        EXPECT_EQ(+d.image.errorCode, PNG_ERR_BAD_FORMAT);
        // A refused format sets the error code but leaves the stage where decoding had put it.
        EXPECT_EQ(+d.image.stage, PNG_STAGE_DECODED);
        // A refusal must not leave a half-made bitmap behind. Where LiveBitmaps returns -1 both
        // readings are equal and this check passes by itself.
        EXPECT_EQ(LiveBitmaps(), before);
    }
}

TEST(PngBitmap, InvalidFilterTypeLeavesNoBitmap) {
    RawImage img = Make(0, 8, 4, 3);
    const std::vector<Bytes> rows = PatternRows(img, 1);
    Bytes filtered = FilterImage(img, rows, 0);
    // PNG defines filter types 0 to 4, so 5 is the first invalid value and 255 the last.
    for (uint8_t bad : {5, 100, 255}) {
        // A filtered row is one type byte and four pixel bytes, which puts the second row's type
        // at offset 5. The first row stays valid, so the error turns up after some rows have been
        // processed.
        filtered[5] = bad;  // the second row's filter type
        const Bytes file = Png({Chunk{"IHDR", Ihdr(4, 3, 8, 0)}, Chunk{"IDAT", Zlib(filtered)}, Chunk{"IEND", {}}});
        PngImage im;
        PngInit(&im);
        ASSERT_TRUE(PngLoadMemory(&im, file.data(), static_cast<uint32_t>(file.size())));
        // Decoding succeeds because the filter bytes are not judged here; the bad one is reported
        // when a bitmap is made.
        ASSERT_TRUE(PngDecode(&im));
        // Both kinds are tried on the same image, so the second call also shows that an earlier
        // failure does not change the answer.
        for (int kind = 0; kind < 2; ++kind) {
            const int before = LiveBitmaps();
            EXPECT_EQ(PngCreateBitmap(&im, nullptr, PNG_FORMAT_DEFAULT, kind), nullptr);
            EXPECT_EQ(+im.errorCode, PNG_ERR_BAD_DATA);
            EXPECT_EQ(LiveBitmaps(), before);
        }
        PngFree(&im);
    }
}

TEST(PngBitmap, ShortStreamShowsZerosBehindItsEnd) {
    // A stream that ends after the first row: the rest reads as zero bytes,
    // never as stale heap contents.
    RawImage img = Make(0, 8, 8, 4);
    const std::vector<Bytes> rows = PatternRows(img, 9);
    const Bytes filtered = FilterImage(img, rows, 0);
    // Nine bytes are the filter type and the eight pixels of the first row; the full image would
    // need 4 * 9 = 36.
    const Bytes first(filtered.begin(), filtered.begin() + 9);
    const Bytes file = Png({Chunk{"IHDR", Ihdr(8, 4, 8, 0)}, Chunk{"IDAT", Zlib(first)}, Chunk{"IEND", {}}});
    PngImage im;
    PngInit(&im);
    ASSERT_TRUE(PngLoadMemory(&im, file.data(), static_cast<uint32_t>(file.size())));
    ASSERT_TRUE(PngDecode(&im));
    for (size_t i = 9; i < im.pixelDataSize; ++i) ASSERT_EQ(im.pixelData[i], 0) << i;
    HBITMAP b = PngCreateBitmap(&im, nullptr, PNG_FORMAT_DEFAULT, 0);
    const DibView v = ProbeDib(b);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(0, std::memcmp(v.bits.data(), rows[0].data(), 8));
    // A zero byte in the place of a filter type means no filter, so the missing rows come out as
    // plain zeros instead of failing.
    for (size_t i = v.stride; i < v.stride * 4; ++i) ASSERT_EQ(v.bits[i], 0);
    PlatformDeleteBitmap(b);
    PngFree(&im);
}

TEST(PngBitmap, InterlacedWholeBytePixelsLeaveRowPaddingAlone) {
    // RGB, 5 pixels: 15 pixel bytes and one padding byte a row. Every pixel
    // comes from exactly one pass; the padding keeps what the area held.
    for (PngFormat format : {PngFormat{0x0208010C}, PngFormat{0x02100002}}) {
        // Bits 16 to 23 of the code hold the bit depth: 0x0208010C gives 8 and 0x02100002 gives
        // 16.
        const uint8_t depth = static_cast<uint8_t>(format >> 16 & 0xFF);
        // Both images use the same seed and so hold the same pixels; they differ in interlacing
        // alone. Nine rows go one past the 8-row interlace pattern, so its start is repeated.
        Decoded plain(Make(2, depth, 5, 9, 0), 4);
        Decoded laced(Make(2, depth, 5, 9, 1), 4);
        ASSERT_TRUE(plain.ok && laced.ok);
        const size_t stride = static_cast<size_t>(PngOutStride(5, PngFindFormat(format)->outBits));
        // Both buffers start with the same marker, so the comparison of a and b covers the padding
        // as well as the pixels.
        std::vector<uint8_t> a(stride * 9, 0xEE), b(stride * 9, 0xEE);
        ASSERT_TRUE(PngReconstructRows(&plain.image, a.data(), format));
        ASSERT_TRUE(PngReconstructRows(&laced.image, b.data(), format));
        EXPECT_EQ(a, b) << std::hex << format;
        // The division is exact for pixels of whole bytes; everything from this offset to the
        // stride is padding and must still hold the marker.
        const size_t pixelBytes = 5 * static_cast<size_t>(PngFindFormat(format)->outBits / 8);
        for (size_t y = 0; y < 9; ++y)
            for (size_t i = pixelBytes; i < stride; ++i) EXPECT_EQ(b[y * stride + i], 0xEE) << y;
    }
}
