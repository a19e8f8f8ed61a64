// The image data check that PngVerify streamed, kept whole as its twin.
// Test-only.
#include "tests/png/verify_twin.h"

#include "png/png_internal.h"

namespace pngtest {
namespace {

// Every row of the filtered data starts with a filter type of 0 to 4.
bool FilterTypesValid(const PngImage& image, const uint8_t* raw) {
    const unsigned bpp = PngBitsPerPixel(&image);
    size_t offset = 0;
    for (int pass = image.interlace ? 1 : 0; pass <= (image.interlace ? 7 : 0); ++pass) {
        uint32_t rows = image.height;
        uint32_t width = image.width;
        if (pass != 0) {
            if ((PngPassMask(image.width, image.height) & (1u << (pass - 1))) == 0) continue;
            rows = PngPassRows(image.height, pass);
            width = PngPassWidth(image.width, pass);
        }
        const size_t stride = 1 + static_cast<size_t>(PngRowBytes(width, bpp));
        for (uint32_t r = 0; r < rows; ++r, offset += stride)
            if (raw[offset] > 4) return false;
    }
    return true;
}

}  // namespace

PngVerifyResult PngVerifyImageDataWhole(const uint8_t* data, size_t size) {
    PngImage image;
    PngInit(&image);
    if (size > 0xFFFFFFFFu || !PngLoadMemory(&image, data, static_cast<uint32_t>(size))) {
        PngFree(&image);
        return PNG_VERIFY_BAD_IMAGE_DATA;  // not a file whose chunks PngVerify accepts
    }
    const uint64_t rawSize = PngRawSize(&image);
    PngVerifyResult result = PNG_VERIFY_OK;
    uint8_t* raw = static_cast<uint8_t*>(PngHeapAllocZeroed(static_cast<size_t>(rawSize)));
    if (raw == nullptr) {
        result = PNG_VERIFY_NO_MEMORY;
    } else {
        PngIdatReader reader;
        PngIdatStart(&reader, &image);
        size_t produced = 0;
        if (!PngInflateInto(&reader, raw, static_cast<size_t>(rawSize), &produced) || produced != rawSize ||
            !FilterTypesValid(image, raw))
            result = PNG_VERIFY_BAD_IMAGE_DATA;
    }
    PngHeapFree(raw);
    PngFree(&image);
    return result;
}

}  // namespace pngtest
