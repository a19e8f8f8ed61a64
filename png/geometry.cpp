// Image geometry shared by the inflater and the row reconstruction: row
// lengths, the Adam7 passes and the size of the filtered image data.
#include "png/png_internal.h"

//                                 pass 1  2  3  4  5  6  7
const uint8_t kAdam7X0[7] = {0, 4, 0, 2, 0, 1, 0};      // first column
const uint8_t kAdam7Y0[7] = {0, 0, 4, 0, 2, 0, 1};      // first row
const uint8_t kAdam7Dx[7] = {8, 8, 4, 4, 2, 2, 1};      // column step
const uint8_t kAdam7Dy[7] = {8, 8, 8, 4, 4, 2, 2};      // row step
const uint8_t kAdam7ShiftX[7] = {3, 3, 2, 2, 1, 1, 0};  // log2 of the column step
const uint8_t kAdam7ShiftY[7] = {3, 3, 3, 2, 2, 1, 1};  // log2 of the row step

namespace {
// Non-empty passes by min(width, 5) and min(height, 5), index 0 unused.
const uint8_t kColumnMask[6] = {0, 0x55, 0x75, 0x7D, 0x7D, 0x7F};
const uint8_t kRowMask[6] = {0, 0x2B, 0x6B, 0x7B, 0x7B, 0x7F};
}  // namespace

unsigned PngSamplesPerPixel(unsigned colorType) {
    switch (colorType) {
        case 0: return 1;
        case 2: return 3;
        case 3: return 1;
        case 4: return 2;
        case 6: return 4;
        default: return 0;
    }
}

unsigned PngBitsPerPixel(const PngImage* image) {
    return PngSamplesPerPixel(image->colorType) * image->bitDepth;
}

uint64_t PngRowBytes(uint64_t pixels, unsigned bitsPerPixel) { return (pixels * bitsPerPixel + 7) / 8; }

unsigned PngPassMask(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return 0;
    const uint32_t w = width < 5 ? width : 5;
    const uint32_t h = height < 5 ? height : 5;
    return kColumnMask[w] & kRowMask[h];
}

uint32_t PngPassWidth(uint32_t width, int pass) {
    const unsigned i = static_cast<unsigned>(pass - 1);
    if (width <= kAdam7X0[i]) return 0;
    return ((width - kAdam7X0[i] - 1) >> kAdam7ShiftX[i]) + 1;
}

uint32_t PngPassRows(uint32_t height, int pass) {
    const unsigned i = static_cast<unsigned>(pass - 1);
    if (height <= kAdam7Y0[i]) return 0;
    return ((height - kAdam7Y0[i] - 1) >> kAdam7ShiftY[i]) + 1;
}

uint64_t PngRawSize(const PngImage* image) {
    const unsigned bpp = PngBitsPerPixel(image);
    if (image->interlace == 0)
        return static_cast<uint64_t>(image->height) * (1 + PngRowBytes(image->width, bpp));
    const unsigned mask = PngPassMask(image->width, image->height);
    uint64_t total = 0;
    for (int pass = 1; pass <= 7; ++pass) {
        if ((mask & (1u << (pass - 1))) == 0) continue;
        total += static_cast<uint64_t>(PngPassRows(image->height, pass)) *
                 (1 + PngRowBytes(PngPassWidth(image->width, pass), bpp));
    }
    return total;
}
