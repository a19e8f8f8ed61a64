#include "png/verify.h"

#include <cstring>

#include "png/png_internal.h"

static_assert(uint64_t{kPngVerifyMaxSide} * kPngVerifyMaxSide == kPreviewMaxPixels,
              "the check refuses what the preview would");

const uint8_t kPngSignature[kPngSignatureSize] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

namespace {

// The inflater's work buffer: the match history and 32 KB of new output
// between two moves of the history.
const size_t kPngVerifyWorkBytes = kPngInflateStreamMin + 32 * 1024;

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

// Every row of the filtered data starts with a filter type of 0 to 4: the
// filtered data walked row by row as the inflater hands it on, pass by pass
// for Adam7.
struct RowWalk {
    const PngImage* image;
    unsigned bitsPerPixel;
    int pass;           // 0 for a plain image, 1 .. 7 for Adam7
    uint32_t rowsLeft;  // in this pass, the current row included; 0 past the last
    uint64_t stride;    // filter type and row bytes
    uint64_t inRow;     // bytes of the current row seen
};

// From the current pass to the next non-empty one, or past the last
// (rowsLeft 0). Pass 0 has no next.
void NextPass(RowWalk& w) {
    w.rowsLeft = 0;
    if (w.pass == 0) return;
    while (++w.pass <= 7) {
        if ((PngPassMask(w.image->width, w.image->height) & (1u << (w.pass - 1))) == 0) continue;
        w.rowsLeft = PngPassRows(w.image->height, w.pass);
        w.stride = 1 + PngRowBytes(PngPassWidth(w.image->width, w.pass), w.bitsPerPixel);
        return;
    }
}

void StartRows(RowWalk& w, const PngImage& image) {
    w.image = &image;
    w.bitsPerPixel = PngBitsPerPixel(&image);
    w.inRow = 0;
    w.pass = 0;
    w.rowsLeft = image.height;
    w.stride = 1 + PngRowBytes(image.width, w.bitsPerPixel);
    if (image.interlace) {
        // Pass 1 holds pixel (0, 0): never empty.
        w.pass = 1;
        w.rowsLeft = PngPassRows(image.height, 1);
        w.stride = 1 + PngRowBytes(PngPassWidth(image.width, 1), w.bitsPerPixel);
    }
}

int CheckFilterTypes(void* context, const uint8_t* data, size_t count) {
    RowWalk& w = *static_cast<RowWalk*>(context);
    while (count > 0) {
        if (w.rowsLeft == 0) return 0;  // beyond the image (the inflater stops before)
        if (w.inRow == 0 && *data > 4) return 0;
        const uint64_t rest = w.stride - w.inRow;
        const size_t n = rest < count ? static_cast<size_t>(rest) : count;
        data += n;
        count -= n;
        w.inRow += n;
        if (w.inRow == w.stride) {
            w.inRow = 0;
            if (--w.rowsLeft == 0) NextPass(w);
        }
    }
    return 1;
}

}  // namespace

PngVerifyResult PngVerify(const uint8_t* data, size_t size) {
    if (data == nullptr || size < kPngSignatureSize || std::memcmp(data, kPngSignature, kPngSignatureSize) != 0)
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
    uint8_t* work = nullptr;
    if (image.width > kPngVerifyMaxSide || image.height > kPngVerifyMaxSide) {
        result = PNG_VERIFY_TOO_LARGE;
    } else if ((work = static_cast<uint8_t*>(PngHeapAlloc(kPngVerifyWorkBytes))) == nullptr) {
        result = PNG_VERIFY_NO_MEMORY;
    } else {
        // Streamed: the filtered data is checked as it comes and only the
        // match history is kept, so the memory does not grow with the image.
        const uint64_t rawSize = PngRawSize(&image);
        RowWalk rows;
        StartRows(rows, image);
        PngIdatReader reader;
        PngIdatStart(&reader, &image);
        uint64_t produced = 0;
        if (!PngInflateStream(&reader, work, kPngVerifyWorkBytes, rawSize, CheckFilterTypes, &rows, &produced) ||
            produced != rawSize)
            result = PNG_VERIFY_BAD_IMAGE_DATA;
    }
    PngHeapFree(work);
    PngFree(&image);
    return result;
}

const char* PngVerifyResultName(int result) {
    switch (result) {
        case PNG_VERIFY_OK: return "ok";
        case PNG_VERIFY_NOT_PNG: return "not-png";
        case PNG_VERIFY_TRUNCATED: return "truncated";
        case PNG_VERIFY_BAD_CRC: return "bad-crc";
        case PNG_VERIFY_BAD_HEADER: return "bad-header";
        case PNG_VERIFY_BAD_STRUCTURE: return "bad-structure";
        case PNG_VERIFY_BAD_IMAGE_DATA: return "bad-image-data";
        case PNG_VERIFY_UNSUPPORTED: return "unsupported";
        case PNG_VERIFY_TOO_LARGE: return "too-large";
        case PNG_VERIFY_NO_MEMORY: return "no-memory";
        default: return "unknown";
    }
}
