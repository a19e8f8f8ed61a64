// The whole-image check of image data that PngVerify replaced, kept as its
// plain twin: it inflates the whole filtered image into one block (up to
// 134 MB) and checks the filter types there. Everything else, and the side
// cap, as PngVerify. Test-only.
#include "tests/png/verify_twin.h"

#include <cstring>

#include "png/PngInternal.h"

namespace pngtest {
namespace {

const uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// PNG's own limit on a chunk length and on the image sides.
const uint32_t kMaxPngLength = 0x7FFFFFFFu;

inline uint32_t Load32BE(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline bool IsType(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

inline bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

PngVerifyResult CheckHeader(const uint8_t* ihdr) {
    const uint32_t width = Load32BE(ihdr);
    const uint32_t height = Load32BE(ihdr + 4);
    if (width == 0 || height == 0 || width > kMaxPngLength || height > kMaxPngLength) return PNG_VERIFY_BAD_HEADER;
    if (!PngValidDepth(ihdr[9], ihdr[8])) return PNG_VERIFY_BAD_HEADER;
    // Compression, filter method, interlace method.
    if (ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] > 1) return PNG_VERIFY_BAD_HEADER;
    return PNG_VERIFY_OK;
}

// The chunk sequence: every chunk whole with its CRC, IHDR first, PLTE
// before the image data, one run of IDAT, IEND last and at the very end.
PngVerifyResult WalkChunks(const uint8_t* data, size_t size) {
    size_t pos = 8;
    bool first = true;
    bool sawPalette = false;
    int idat = 0;  // 0 none yet, 1 in the run, 2 after it
    unsigned colorType = 0;
    unsigned bitDepth = 0;
    for (;;) {
        if (size - pos < 12) return PNG_VERIFY_TRUNCATED;
        const uint8_t* chunk = data + pos;
        const uint32_t length = Load32BE(chunk);
        const uint8_t* type = chunk + 4;
        if (length > kMaxPngLength) return first ? PNG_VERIFY_BAD_HEADER : PNG_VERIFY_BAD_STRUCTURE;
        if (static_cast<uint64_t>(length) + 12 > size - pos) return PNG_VERIFY_TRUNCATED;
        if (!IsLetter(type[0]) || !IsLetter(type[1]) || !IsLetter(type[2]) || !IsLetter(type[3]))
            return first ? PNG_VERIFY_BAD_HEADER : PNG_VERIFY_BAD_STRUCTURE;
        if (PngCrc32(type, static_cast<size_t>(length) + 4) != Load32BE(type + 4 + length)) return PNG_VERIFY_BAD_CRC;
        const size_t next = pos + 12 + length;

        if (first) {
            if (!IsType(type, "IHDR") || length != 13) return PNG_VERIFY_BAD_HEADER;
            const PngVerifyResult header = CheckHeader(chunk + 8);
            if (header != PNG_VERIFY_OK) return header;
            bitDepth = chunk[8 + 8];
            colorType = chunk[8 + 9];
            first = false;
        } else if (IsType(type, "IHDR")) {
            return PNG_VERIFY_BAD_STRUCTURE;
        } else if (IsType(type, "PLTE")) {
            if (sawPalette || idat != 0 || colorType == 0 || colorType == 4) return PNG_VERIFY_BAD_STRUCTURE;
            const uint32_t entries = length / 3;
            if (length == 0 || length % 3 != 0 || entries > 256) return PNG_VERIFY_BAD_STRUCTURE;
            if (colorType == 3 && entries > (1u << bitDepth)) return PNG_VERIFY_BAD_STRUCTURE;
            sawPalette = true;
        } else if (IsType(type, "IDAT")) {
            if (idat == 2) return PNG_VERIFY_BAD_STRUCTURE;
            if (colorType == 3 && !sawPalette) return PNG_VERIFY_BAD_STRUCTURE;
            idat = 1;
        } else if (IsType(type, "IEND")) {
            if (length != 0 || idat == 0) return PNG_VERIFY_BAD_STRUCTURE;
            return next == size ? PNG_VERIFY_OK : PNG_VERIFY_BAD_STRUCTURE;
        } else {
            // Bit 5 of the first letter clear: critical, and not one we know.
            if ((type[0] & 0x20) == 0) return PNG_VERIFY_UNSUPPORTED;
            if (idat == 1) idat = 2;
        }
        pos = next;
    }
}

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

// The zlib header: method 8, a window of at most 32 KB, no preset
// dictionary, and the check value (the decoder's inflater skips the last).
bool ZlibHeaderValid(const PngImage& image) {
    PngIdatReader reader;
    PngIdatStart(&reader, &image);
    const unsigned cmf = PngIdatNextByte(&reader);
    const unsigned flg = PngIdatNextByte(&reader);
    if (reader.exhausted) return false;
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (flg & 0x20) == 0 && (cmf * 256 + flg) % 31 == 0;
}

}  // namespace

PngVerifyResult PngVerifyWholeImage(const uint8_t* data, size_t size) {
    if (data == nullptr || size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0)
        return PNG_VERIFY_NOT_PNG;
    const PngVerifyResult walk = WalkChunks(data, size);
    if (walk != PNG_VERIFY_OK) return walk;
    if (size > 0xFFFFFFFFu) return PNG_VERIFY_TOO_LARGE;

    // The decoder's own reading of the chunks, so that a file it would not
    // show never passes; its sides are limited further than PNG's.
    PngImage image;
    PngInit(&image);
    if (!PngLoadMemory(&image, data, static_cast<uint32_t>(size))) {
        const uint32_t code = image.errorCode;
        PngFree(&image);
        return code == PNG_ERR_BAD_CHUNKS ? PNG_VERIFY_UNSUPPORTED : PNG_VERIFY_BAD_HEADER;
    }

    PngVerifyResult result = PNG_VERIFY_OK;
    const uint64_t rawSize = PngRawSize(&image);
    uint8_t* raw = nullptr;
    size_t produced = 0;
    if (image.width > kPngVerifyMaxSide || image.height > kPngVerifyMaxSide) {
        result = PNG_VERIFY_TOO_LARGE;
    } else if (!ZlibHeaderValid(image)) {
        result = PNG_VERIFY_BAD_IMAGE_DATA;
    } else if ((raw = static_cast<uint8_t*>(PngHeapAllocZeroed(static_cast<size_t>(rawSize)))) == nullptr) {
        result = PNG_VERIFY_NO_MEMORY;
    } else {
        PngIdatReader reader;
        PngIdatStart(&reader, &image);
        if (!PngInflateInto(&reader, raw, static_cast<size_t>(rawSize), &produced) || produced != rawSize ||
            !FilterTypesValid(image, raw))
            result = PNG_VERIFY_BAD_IMAGE_DATA;
    }
    PngHeapFree(raw);
    PngFree(&image);
    return result;
}

}  // namespace pngtest
