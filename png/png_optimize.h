// Making tiles smaller: a PNG decoded to its stored rows or to RGBA, the
// lossless search for the smallest file that shows the same pixels, and
// the lossy quantization to a palette of at most N colours.
//
// "The same pixels": every pixel's red, green, blue and alpha, palettes,
// grey ramps and tRNS expanded, 16-bit samples compared at 16 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "png/png_encoder.h"

// An image as its file stores it, decoded by our decoder, filters undone
// and Adam7 passes put in place: height rows of rowBytes bytes.
struct PngRawImage {
    uint32_t width = 0, height = 0;
    uint8_t colorType = 0, bitDepth = 8;
    size_t rowBytes = 0;
    std::vector<uint8_t> rows;
    std::vector<uint8_t> palette;  // RGB triples (colour type 3)
    std::vector<uint8_t> trns;     // the tRNS chunk's data, or empty
    // A view for PngEncode; valid while this image lives.
    PngEncodeImage View() const;
};

// False when the file does not decode (damaged, unsupported).
bool PngDecodeRaw(const uint8_t* file, size_t size, PngRawImage* out);

// Every pixel as 16-bit R, G, B, A (8-bit samples times 257), top row
// first; exact for every image.
std::vector<uint16_t> PngRawToRgba16(const PngRawImage& image);
// The same at 8 bits a sample; false (and *out empty) when some 16-bit
// sample is not a multiple of 257, so that 8 bits would lose it.
bool PngRawToRgba8(const PngRawImage& image, std::vector<uint8_t>* out);

// The lossless search over RGBA8 pixels (width * height * 4 bytes, top row
// first): palette (with tRNS) when there are at most 256 colours, grey when
// every pixel is, a tRNS key colour when alpha is all 0 or 255 and one
// colour alone is transparent, the lowest bit depth that holds the
// result, the filter choices; the smallest file wins. It carries no
// ancillary chunk but tRNS.
struct PngOptimizeOptions {
    // The deflate level of the final compression; at 9 the optimal parse
    // of png/deflate_optimal.h.
    int level = 9;
};
std::vector<uint8_t> PngOptimizeRgba(const uint8_t* rgba, uint32_t width, uint32_t height,
                                     const PngOptimizeOptions& options = {});

// The search for a whole file: the smallest of the input as it is and
// the candidates of its pixels (16-bit images that 8 bits would not hold
// keep their type and depth, re-filtered). False when the file does not
// decode; *out is then empty.
bool PngOptimize(const uint8_t* file, size_t size, std::vector<uint8_t>* out, const PngOptimizeOptions& options = {});

// Lossy: a palette of at most colors (2 .. 256, taken as the nearest) by
// median cut refined by k-means, with Floyd-Steinberg error diffusion.
// Pixels with at most `colors` colours are kept exact (the lossless search
// of PngOptimizeRgba). Its files are compressed at level 6 unless told:
// quantized tiles are half the size of their source already, and the
// thorough level costs a third more time for 1 % of the bytes.
inline constexpr PngOptimizeOptions kPngQuantizeDefaults = {6};
std::vector<uint8_t> PngQuantizeRgba(const uint8_t* rgba, uint32_t width, uint32_t height, unsigned colors,
                                     const PngOptimizeOptions& options = kPngQuantizeDefaults);
// The same for a file; false when it does not decode or 8 bits would not
// hold it.
bool PngQuantize(const uint8_t* file, size_t size, unsigned colors, std::vector<uint8_t>* out,
                 const PngOptimizeOptions& options = kPngQuantizeDefaults);
