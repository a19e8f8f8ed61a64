// What the tile preview agrees to decode, stated once.
//
// A real tile is 256 x 256 pixels (512 x 512 in high-resolution sets), a
// file of a few to a few hundred KB and at most about 1 MB of filtered
// image data. A file of 68 bytes, though, may declare 16384 x 16384 RGBA
// pixels, and a decoder that believes it allocates and writes gigabytes
// (the reader accepts sides up to 1,600,000). The preview refuses such
// images before it allocates anything for them; the caps lie far above any
// tile, so no real tile is ever refused.
#pragma once

#include <cstdint>

#include "png/png_image.h"

// A larger file is not read at all.
const uint32_t kPreviewMaxFileBytes = 16u << 20;  // 16 MB
// At most 4096 x 4096 pixels: a bitmap of 64 MB at 32 bits per pixel.
const uint64_t kPreviewMaxPixels = 4096u * 4096u;
// At most 64 MB of inflated, filtered image data (pixelDataSize).
const uint64_t kPreviewMaxRawBytes = 64u << 20;

// True when a loaded image (PNG_STAGE_PARSED) is within the pixel and the
// raw-size cap.
bool PngPreviewFits(const PngImage* image);
