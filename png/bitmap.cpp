// PngCreateBitmap: a decoded image as a top-down DIB section (kind 0) or as a
// device-dependent bitmap made from a temporary buffer (any other kind).
#include <cstring>

#include "png/png_internal.h"

// Turns a decoded image into a bitmap handle. PngCreateBitmap checks the stage and the requested
// format, PngBuildBitmapInfo describes the pixels in a header and colour table, and SectionBitmap
// or DeviceBitmap then has PngReconstructRows write the rows into memory laid out by that header.
// The header's bit count must therefore match the pixel format passed along with it. Failures give
// a null handle.
void PngBuildBitmapInfo(const PngImage* image, platform::BITMAPINFO256* info, PngFormat* defaultFormat) {
    // Cleared whole: the colour entries after a short palette are black.
    std::memset(info, 0, sizeof *info);
    platform::BITMAPINFOHEADER& h = info->bmiHeader;
    h.biSize = 40;
    h.biWidth = static_cast<int32_t>(image->width);
    h.biHeight = -static_cast<int32_t>(image->height);
    h.biPlanes = 1;
    h.biCompression = 0;

    const unsigned depth = image->bitDepth;
    unsigned ramp = 0;  // entries of a grey ramp
    switch (image->colorType) {
        case 0:
            // Palette DIBs are made here with 1, 4 or 8 bits a pixel, so depth 2 widens to 4 and
            // depth 16 drops to 8.
            h.biBitCount = static_cast<uint16_t>(depth == 2 ? 4 : depth == 16 ? 8 : depth);
            ramp = depth == 1 ? 2 : depth == 2 ? 4 : depth == 4 ? 16 : 256;
            break;
        case 2: h.biBitCount = 24; break;
        case 3: {
            h.biBitCount = static_cast<uint16_t>(depth == 2 ? 4 : depth);
            // The clamp keeps the copy inside the 256-entry colour table; with a null palette the
            // entries stay black.
            const unsigned count = image->paletteCount <= 256 ? image->paletteCount : 256;
            for (unsigned i = 0; i < count && image->palette != nullptr; ++i) {
                info->bmiColors[i].rgbRed = image->palette[3 * i];
                info->bmiColors[i].rgbGreen = image->palette[3 * i + 1];
                info->bmiColors[i].rgbBlue = image->palette[3 * i + 2];
            }
            break;
        }
        case 4:
            h.biBitCount = 8;
            ramp = 256;
            break;
        case 6: h.biBitCount = 32; break;
        default: break;
    }
    for (unsigned i = 0; i < ramp; ++i) {
        // Spreads the ramp evenly from black to white: four entries give 0, 85, 170, 255, and
        // sixteen go up in steps of 17.
        const uint8_t v = static_cast<uint8_t>(i * 255 / (ramp - 1));
        info->bmiColors[i].rgbBlue = v;
        info->bmiColors[i].rgbGreen = v;
        info->bmiColors[i].rgbRed = v;
    }
    // Zero, as for palette images, tells GDI that the table has the full count for the bit depth.
    h.biClrUsed = ramp;
    *defaultFormat = PngDefaultFormat(image->colorType, image->bitDepth);
}

namespace {

// A format asked for must be a bitmap-ready code of the table, for the
// image's own colour type and bit depth.
bool FormatFits(const PngImage* image, PngFormat format) {
    // From the top byte down, a code holds colour type, bit depth and a byte that must be 1:
    // 0x0608010D suits only colour type 6 at depth 8.
    return ((format >> 8) & 0xFF) == 1 && (format >> 24) == image->colorType &&
           ((format >> 16) & 0xFF) == image->bitDepth && PngFindFormat(format) != nullptr;
}

const platform::BITMAPINFO* AsBitmapInfo(const platform::BITMAPINFO256& info) {
    return reinterpret_cast<const platform::BITMAPINFO*>(&info);
}

// A top-down DIB section, the pixels written straight into its bits.
HBITMAP SectionBitmap(PngImage* image, HDC dc, const platform::BITMAPINFO256& info, PngFormat format) {
    void* bits = nullptr;
    HBITMAP bitmap = PlatformCreateDIBSection(dc, AsBitmapInfo(info), &bits);
    bool failed = false;
    if (bitmap == nullptr || bits == nullptr) {
        image->errorCode = PNG_ERR_BITMAP;
        failed = true;
    } else if (!PngReconstructRows(image, static_cast<uint8_t*>(bits), format)) {
        failed = true;
    }
    // A section whose rows failed is deleted here, so the caller never gets a partly filled
    // bitmap.
    if (failed && bitmap != nullptr) {
        PlatformDeleteBitmap(bitmap);
        bitmap = nullptr;
    }
    return bitmap;
}

// A device-dependent bitmap made from the pixels in a temporary buffer.
HBITMAP DeviceBitmap(PngImage* image, HDC dc, const platform::BITMAPINFO256& info, PngFormat format) {
    const uint64_t stride = PngOutStride(image->width, info.bmiHeader.biBitCount);
    const uint64_t bytes = stride * image->height;
    uint8_t* buffer = nullptr;
    // The product is computed in 64 bits and capped, so the cast cannot truncate where size_t has
    // 32 bits; larger images end as PNG_ERR_NO_MEMORY.
    if (bytes <= 0xFFFFFFFFu) buffer = static_cast<uint8_t*>(PngHeapAlloc(static_cast<size_t>(bytes)));
    if (buffer == nullptr) {
        image->errorCode = PNG_ERR_NO_MEMORY;
        return nullptr;
    }
    HBITMAP bitmap = nullptr;
    if (PngReconstructRows(image, buffer, format)) {
        bitmap = PlatformCreateDIBitmap(dc, &info.bmiHeader, buffer, AsBitmapInfo(info));
        if (bitmap == nullptr) image->errorCode = PNG_ERR_BITMAP;
    }
    PngHeapFree(buffer);
    return bitmap;
}

}  // namespace

HBITMAP PngCreateBitmap(PngImage* image, HWND window, PngFormat format, int kind) {
    if (image->stage != PNG_STAGE_DECODED) {
        image->errorCode = PNG_ERR_WRONG_STAGE;
        return nullptr;
    }
    if (format != PNG_FORMAT_DEFAULT && !FormatFits(image, format)) {
        image->errorCode = PNG_ERR_BAD_FORMAT;
        return nullptr;
    }
    platform::BITMAPINFO256 info;
    PngFormat defaultFormat = 0;
    PngBuildBitmapInfo(image, &info, &defaultFormat);
    const PngFormat used = format == PNG_FORMAT_DEFAULT ? defaultFormat : format;
    // These two colour type 6 formats use 24 bits, not the 32 set from the colour type. This must
    // precede bitmap creation: a DIB row of 5 pixels takes 16 bytes at 24 bits but 20 at 32.
    if (used == 0x0608010D || used == 0x06100108) info.bmiHeader.biBitCount = 24;

    HDC dc = PlatformGetDC(window);
    HBITMAP bitmap = kind == 0 ? SectionBitmap(image, dc, info, used) : DeviceBitmap(image, dc, info, used);
    if (dc != nullptr) PlatformReleaseDC(window, dc);
    return bitmap;
}
