// PngCreateBitmap: a decoded image as a top-down DIB section (kind 0) or as a
// device-dependent bitmap made from a temporary buffer (any other kind).
#include <cstring>

#include "png/png_internal.h"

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
            h.biBitCount = static_cast<uint16_t>(depth == 2 ? 4 : depth == 16 ? 8 : depth);
            ramp = depth == 1 ? 2 : depth == 2 ? 4 : depth == 4 ? 16 : 256;
            break;
        case 2: h.biBitCount = 24; break;
        case 3: {
            h.biBitCount = static_cast<uint16_t>(depth == 2 ? 4 : depth);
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
        const uint8_t v = static_cast<uint8_t>(i * 255 / (ramp - 1));
        info->bmiColors[i].rgbBlue = v;
        info->bmiColors[i].rgbGreen = v;
        info->bmiColors[i].rgbRed = v;
    }
    h.biClrUsed = ramp;
    *defaultFormat = PngDefaultFormat(image->colorType, image->bitDepth);
}

HBITMAP PngCreateBitmap(PngImage* image, HWND window, PngFormat format, int kind) {
    if (image->stage != PNG_STAGE_DECODED) {
        image->errorCode = PNG_ERR_WRONG_STAGE;
        return nullptr;
    }
    if (format != PNG_FORMAT_DEFAULT) {
        const bool fits = ((format >> 8) & 0xFF) == 1 && (format >> 24) == image->colorType &&
                          ((format >> 16) & 0xFF) == image->bitDepth && PngFindFormat(format) != nullptr;
        if (!fits) {
            image->errorCode = PNG_ERR_BAD_FORMAT;
            return nullptr;
        }
    }
    platform::BITMAPINFO256 info;
    PngFormat defaultFormat = 0;
    PngBuildBitmapInfo(image, &info, &defaultFormat);
    const PngFormat used = format == PNG_FORMAT_DEFAULT ? defaultFormat : format;
    if (used == 0x0608010D || used == 0x06100108) info.bmiHeader.biBitCount = 24;
    const platform::BITMAPINFO* bmi = reinterpret_cast<const platform::BITMAPINFO*>(&info);

    HDC dc = PlatformGetDC(window);
    HBITMAP bitmap = nullptr;
    uint8_t* buffer = nullptr;
    uint8_t* area = nullptr;
    bool failed = false;
    if (kind == 0) {
        void* bits = nullptr;
        bitmap = PlatformCreateDIBSection(dc, bmi, &bits);
        if (bitmap == nullptr || bits == nullptr) {
            image->errorCode = PNG_ERR_BITMAP;
            failed = true;
        }
        area = static_cast<uint8_t*>(bits);
    } else {
        const uint64_t stride = PngOutStride(image->width, info.bmiHeader.biBitCount);
        const uint64_t bytes = stride * image->height;
        if (bytes <= 0xFFFFFFFFu) buffer = static_cast<uint8_t*>(PngHeapAlloc(static_cast<size_t>(bytes)));
        if (buffer == nullptr) {
            image->errorCode = PNG_ERR_NO_MEMORY;
            failed = true;
        }
        area = buffer;
    }
    if (!failed && !PngReconstructRows(image, area, used)) failed = true;
    if (!failed && kind != 0) {
        bitmap = PlatformCreateDIBitmap(dc, &info.bmiHeader, buffer, bmi);
        if (bitmap == nullptr) {
            image->errorCode = PNG_ERR_BITMAP;
            failed = true;
        }
    }
    if (failed && bitmap != nullptr) {
        PlatformDeleteBitmap(bitmap);
        bitmap = nullptr;
    }
    if (dc != nullptr) PlatformReleaseDC(window, dc);
    PngHeapFree(buffer);
    return bitmap;
}
