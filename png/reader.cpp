// PngLoadFile: the whole file read into one block, then the chunk walk that
// checks every chunk's CRC and finds IHDR, PLTE and the first IDAT.
#include "platform/file.h"
#include "png/png_internal.h"
#include "png/verify.h"

namespace {

const uint32_t kMaxSide = 1600000;

inline uint32_t Load32BE(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The four known types ignore the case of the first letter only.
uint32_t ClassifyType(const uint8_t* type) {
    const uint8_t first = static_cast<uint8_t>(type[0] & ~0x20);
    if (first == 'I' && type[1] == 'H' && type[2] == 'D' && type[3] == 'R') return CHUNK_IHDR;
    if (first == 'P' && type[1] == 'L' && type[2] == 'T' && type[3] == 'E') return CHUNK_PLTE;
    if (first == 'I' && type[1] == 'D' && type[2] == 'A' && type[3] == 'T') return CHUNK_IDAT;
    if (first == 'I' && type[1] == 'E' && type[2] == 'N' && type[3] == 'D') return CHUNK_IEND;
    return (type[0] & 0x20) ? CHUNK_ANCILLARY : CHUNK_UNKNOWN_CRITICAL;
}

int Fail(PngImage* image, uint32_t code) {
    image->errorCode = code;
    return 0;
}

bool CrcMatches(const uint8_t* chunk, const PngChunkInfo& info) {
    return PngCrc32(chunk + 4, static_cast<size_t>(info.length) + 4) == info.crc;
}

}  // namespace

bool PngValidDepth(unsigned colorType, unsigned bitDepth) {
    switch (colorType) {
        case 0: return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8 || bitDepth == 16;
        case 3: return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8;
        case 2:
        case 4:
        case 6: return bitDepth == 8 || bitDepth == 16;
        default: return false;
    }
}

int PngNextChunk(const PngImage* image, PngChunkInfo* info) {
    const uint8_t* p = image->cursor;
    const uint8_t* end = image->fileData + image->fileSize;
    if (p == nullptr || p >= end) return 0;
    const size_t remaining = static_cast<size_t>(end - p);
    if (remaining < 12) return 0;
    const uint32_t length = Load32BE(p);
    if (static_cast<uint64_t>(length) + 12 > remaining) return 0;
    info->kind = ClassifyType(p + 4);
    info->length = length;
    info->crc = Load32BE(p + 8 + length);
    return 1;
}

namespace {

// The signature, then the IHDR chunk, which must come first: its length,
// sides and CRC. Leaves cursor at IHDR; PNG_ERR_NONE or why not.
uint32_t ReadSignatureAndHeader(PngImage* image, PngChunkInfo* info) {
    if (image->fileSize < 16) return PNG_ERR_BAD_DATA;
    for (int i = 0; i < 8; ++i)
        if (image->fileData[i] != kPngSignature[i]) return PNG_ERR_BAD_DATA;
    image->cursor = image->fileData + 8;
    if (!PngNextChunk(image, info) || info->kind != CHUNK_IHDR || info->length != 13) return PNG_ERR_BAD_DATA;
    image->header = image->cursor + 8;
    const uint32_t width = Load32BE(image->header);
    if (width < 1 || width > kMaxSide) return PNG_ERR_BAD_DATA;
    image->width = width;
    const uint32_t height = Load32BE(image->header + 4);
    if (height < 1 || height > kMaxSide) return PNG_ERR_BAD_DATA;
    image->height = height;
    if (!CrcMatches(image->cursor, *info)) return PNG_ERR_BAD_DATA;
    return PNG_ERR_NONE;
}

// The chunks behind IHDR (info): every CRC, the first PLTE and the first
// IDAT; an unknown critical chunk refuses the file.
uint32_t FindPaletteAndImageData(PngImage* image, PngChunkInfo info) {
    for (;;) {
        image->cursor += static_cast<size_t>(info.length) + 12;
        if (!PngNextChunk(image, &info)) break;  // a trailing partial chunk is ignored
        if (!CrcMatches(image->cursor, info)) return PNG_ERR_BAD_DATA;
        switch (info.kind) {
            case CHUNK_UNKNOWN_CRITICAL: return PNG_ERR_BAD_CHUNKS;
            case CHUNK_PLTE:
                if (image->palette == nullptr) {
                    if (info.length == 0 || info.length % 3 != 0 || info.length / 3 > 256) return PNG_ERR_BAD_DATA;
                    image->palette = image->cursor + 8;
                    image->paletteCount = info.length / 3;
                }
                break;
            case CHUNK_IDAT:
                if (image->firstData == nullptr) image->firstData = image->cursor;
                break;
            default: break;  // ancillary, a second IHDR, IEND: the walk goes on
        }
    }
    return image->firstData == nullptr ? PNG_ERR_BAD_DATA : PNG_ERR_NONE;
}

// IHDR's format fields, taken into the record once the walk found the
// image data.
uint32_t TakeFormat(PngImage* image) {
    image->interlace = image->header[12];
    image->colorType = image->header[9];
    image->bitDepth = image->header[8];
    if (!PngValidDepth(image->colorType, image->bitDepth)) return PNG_ERR_BAD_CHUNKS;
    if (image->header[11] != 0 || image->header[10] != 0 || image->interlace > 1) return PNG_ERR_BAD_CHUNKS;
    if (image->colorType == 3 && image->palette == nullptr) return PNG_ERR_BAD_DATA;
    return PNG_ERR_NONE;
}

}  // namespace

int PngParseChunks(PngImage* image) {
    image->cursor = nullptr;
    image->header = nullptr;
    image->firstData = nullptr;
    image->palette = nullptr;
    image->errorCode = PNG_ERR_NONE;
    PngChunkInfo info;
    uint32_t code = ReadSignatureAndHeader(image, &info);
    if (code == PNG_ERR_NONE) code = FindPaletteAndImageData(image, info);
    if (code == PNG_ERR_NONE) code = TakeFormat(image);
    return code == PNG_ERR_NONE ? 1 : Fail(image, code);
}

int PngLoadFile(PngImage* image, const char* path) {
    if (image->stage != PNG_STAGE_EMPTY || image->fileOwned != 0) return Fail(image, PNG_ERR_NOT_EMPTY);
    image->errorCode = PNG_ERR_NONE;
    HANDLE file = PlatformOpenFileA(path);
    if (file == nullptr) return Fail(image, PNG_ERR_FILE);
    int ok = 0;
    uint32_t size = 0;
    if (!PlatformGetFileSize32(file, &size)) {
        image->errorCode = PNG_ERR_FILE;
    } else {
        image->fileSize = size;
        uint8_t* block = static_cast<uint8_t*>(PngHeapAlloc(size));
        uint32_t got = 0;
        if (block == nullptr) {
            image->errorCode = PNG_ERR_NO_MEMORY;
        } else if (!PlatformReadFile(file, block, size, &got)) {
            image->errorCode = PNG_ERR_FILE;
            PngHeapFree(block);
        } else {
            // A file that shrank since it was sized leaves no stale heap bytes behind.
            if (got < size) PngZeroBytes(block + got, size - got);
            image->fileData = block;
            image->cursor = block;
            image->fileOwned = 1;
            if (PngParseChunks(image)) {
                image->stage = PNG_STAGE_PARSED;
                ok = 1;
            } else {
                image->fileOwned = 0;
                PngHeapFree(block);
            }
        }
    }
    PlatformCloseFile(file);
    return ok;
}

int PngLoadMemory(PngImage* image, const uint8_t* data, uint32_t size) {
    if (image->stage != PNG_STAGE_EMPTY || image->fileOwned != 0) return Fail(image, PNG_ERR_NOT_EMPTY);
    image->errorCode = PNG_ERR_NONE;
    // The decoder never writes to the file copy.
    image->fileData = const_cast<uint8_t*>(data);
    image->fileSize = size;
    image->cursor = image->fileData;
    image->fileOwned = 0;
    if (!PngParseChunks(image)) return 0;
    image->stage = PNG_STAGE_PARSED;
    return 1;
}
