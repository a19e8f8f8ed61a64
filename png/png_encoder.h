// The PNG encoder: packed scanlines of any of the fifteen colour type and
// bit depth pairs in, one whole PNG file out (IHDR, PLTE and tRNS when
// given, one IDAT, IEND; never interlaced, no other chunk).
//
// The bytes depend on the image and the options alone, so both platforms
// write the same file for the same input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// What a row is filtered with before it is compressed.
enum class PngFilterChoice {
    kNone,     // filter 0 on every row
    kSub,      // 1 on every row
    kUp,       // 2
    kAverage,  // 3
    kPaeth,    // 4
    kMinSum,   // per row, the filter whose output bytes, read as signed, have the least sum of absolute values
    kTrials,   // the smallest file of several of the above, each compressed in full (the thorough choice)
};

// An image as a PNG holds it, before filtering.
struct PngEncodeImage {
    uint32_t width = 0;   // 1 .. 2^31 - 1
    uint32_t height = 0;  // 1 .. 2^31 - 1
    uint8_t colorType = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
    uint8_t bitDepth = 8;   // 1, 2, 4, 8 or 16, as the colour type allows
    // height rows of ceil(width * bits per pixel / 8) bytes, each stride
    // bytes after the one before; sub-byte pixels packed from the most
    // significant bit, 16-bit samples big-endian, as in the file.
    const uint8_t* rows = nullptr;
    size_t stride = 0;
    // Colour type 3 only: RGB triples, 1 .. 2^bitDepth of them; every
    // index in the rows below their count.
    const uint8_t* palette = nullptr;
    unsigned paletteCount = 0;
    // The tRNS chunk's data as the file holds it, or none (trnsSize 0):
    // type 3 one alpha per palette entry (at most paletteCount), type 0 one
    // 16-bit grey key, type 2 three 16-bit samples (each below 2^bitDepth);
    // types 4 and 6 take none.
    const uint8_t* trns = nullptr;
    size_t trnsSize = 0;
};

// How the filtered rows are compressed.
enum class PngDeflateMethod {
    kSearch,  // png/deflate.h's hash-chain search at the level
    kNear,    // png/deflate_near.h: matches at the byte and the pixel before only (runs)
    kOptimal, // png/deflate_optimal.h: the cheapest parse under a bit cost model
};

struct PngEncodeOptions {
    int level = 6;  // the deflate level (png/deflate.h), 0 .. 9; kSearch only
    PngFilterChoice filter = PngFilterChoice::kMinSum;
    PngDeflateMethod method = PngDeflateMethod::kSearch;
};

enum class PngEncodeResult {
    kOk,
    kBadHeader,   // a size of 0 or above 2^31 - 1, a pair PNG does not allow, no rows, a stride too short
    kBadPalette,  // type 3 without a palette or with too many entries, or a palette given for another type
    kBadIndex,    // a palette index at or above the palette's count
    kBadTrns,     // a tRNS of the wrong size for the type, a key sample too large for the depth
    kTooLarge,    // the filtered data would not fit in memory or one IDAT chunk
};

// Writes the file into *out (replaced); *out is empty unless kOk.
PngEncodeResult PngEncode(const PngEncodeImage& image, const PngEncodeOptions& options, std::vector<uint8_t>* out);

// A short lower-case name of a result ("ok", "bad-header", ...).
const char* PngEncodeResultName(PngEncodeResult result);

// The filter types PngFilterChoice::kMinSum picks for each row of image
// (for the tests, and for telling what the heuristic does); empty when the
// image is refused.
std::vector<uint8_t> PngMinSumFilters(const PngEncodeImage& image);
