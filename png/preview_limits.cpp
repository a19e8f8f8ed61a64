// The preview's caps, declared in png_image.h.
#include "png/png_internal.h"

bool PngPreviewFits(const PngImage* image) {
    const uint64_t pixels = static_cast<uint64_t>(image->width) * image->height;
    return pixels <= kPreviewMaxPixels && PngRawSize(image) <= kPreviewMaxRawBytes;
}
