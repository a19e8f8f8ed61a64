// PngVerify: is a block of bytes one whole, intact PNG file? For storing a
// downloaded tile only when it is one, and for telling a good tile on disk
// from a truncated or damaged one.
//
// The check is complete without drawing anything: the signature; every chunk
// whole and its CRC right; IHDR first and its values allowed; PLTE where the
// colour type needs it; the IDAT chunks one unbroken run; IEND present and
// the last bytes of the file; the zlib stream of the IDAT chain inflated by
// the decoder's own inflater with its Adler-32 right and exactly the image's
// size of filtered data; every row's filter type 0 to 4.
//
// It is stricter than PngLoadFile, which ignores a cut-off chunk at the end
// and anything after IEND: a tile cut short behind its image data still
// shows, but it is not a complete file.
//
// Memory: a work buffer of about 64 KB for the inflater (the 32 KB of match
// history deflate needs and the next output), whatever the image's size:
// the filtered data is checked row by row as it is inflated and not kept.
// Images wider or taller than kPngVerifyMaxSide are refused as too large.
#pragma once

#include <cstddef>
#include <cstdint>

// The results, one per way a file can fail; the first one found is reported.
enum PngVerifyResult : int {
    PNG_VERIFY_OK = 0,
    PNG_VERIFY_NOT_PNG = 1,         // no PNG signature: an HTML page, a text, an empty body
    PNG_VERIFY_TRUNCATED = 2,       // ends inside a chunk, or before IEND
    PNG_VERIFY_BAD_CRC = 3,         // a chunk's CRC does not match its type and data
    PNG_VERIFY_BAD_HEADER = 4,      // IHDR missing, not first, or holding values PNG forbids
    PNG_VERIFY_BAD_STRUCTURE = 5,   // chunks out of order, IDAT run broken, bytes after IEND
    PNG_VERIFY_BAD_IMAGE_DATA = 6,  // the zlib stream, its Adler-32, its length or a filter type
    PNG_VERIFY_UNSUPPORTED = 7,     // an unknown critical chunk
    PNG_VERIFY_TOO_LARGE = 8,       // wider or taller than kPngVerifyMaxSide
    PNG_VERIFY_NO_MEMORY = 9,       // the inflater's work buffer could not be allocated
};

// The preview's cap on either side (kPreviewMaxPixels is its square); real
// tiles are 256 or 512 pixels.
constexpr uint32_t kPngVerifyMaxSide = 4096;

// The 8 bytes every PNG file begins with.
constexpr size_t kPngSignatureSize = 8;
extern const uint8_t kPngSignature[kPngSignatureSize];

PngVerifyResult PngVerify(const uint8_t* data, size_t size);

// A short lower-case name of a result ("ok", "not-png", "truncated", ...).
const char* PngVerifyResultName(int result);
