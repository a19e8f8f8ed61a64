// The PNG decoder: one caller-owned record, five operations in a fixed order.
//
//   PngInit -> PngLoadFile -> PngDecode -> PngCreateBitmap (any number of
//   times) -> PngFree (always, whatever failed before).
//
// Each operation returns non-zero on success and 0 on failure; the reason
// of a failure is left in errorCode. Every buffer comes from the process heap.
//
// This is the decoder's one public header: a front end needs nothing else
// of png/ (png_internal.h holds the pieces its own files share).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/gdi.h"
#include "platform/types.h"

// The record. Byte-packed; the field order is part of the contract.
#pragma pack(push, 1)
struct PngImage {
    uint32_t width;          // 1 .. 1,600,000
    uint32_t height;         // 1 .. 1,600,000
    uint32_t errorCode;      // PNG_ERR_...
    uint32_t paletteCount;   // PLTE entries (1 .. 256), 0 without PLTE
    uint8_t colorType;       // 0, 2, 3, 4, 6
    uint8_t bitDepth;        // 1, 2, 4, 8, 16
    uint8_t interlace;       // 0 none, 1 Adam7
    uint8_t* fileData;       // the whole file
    uint32_t fileSize;
    uint8_t* cursor;         // where the chunk walk ended (a length field)
    uint8_t* pixelData;      // inflated, still filtered scanlines
    uint32_t pixelDataSize;
    uint8_t* palette;        // PLTE data (RGB triples) inside fileData, or null
    uint32_t fileOwned;      // 1 while fileData is a heap block of the record
    uint8_t* header;         // IHDR data (13 bytes) inside fileData
    uint8_t* firstData;      // length field of the first IDAT chunk
    uint32_t stage;          // PNG_STAGE_...
};
#pragma pack(pop)

enum : uint32_t {
    PNG_STAGE_EMPTY = 0,
    PNG_STAGE_PARSED = 1,
    PNG_STAGE_DECODED = 2,
};

enum : uint32_t {
    PNG_ERR_NONE = 0,
    PNG_ERR_FILE = 0x1000,         // cannot open, size or read the file
    PNG_ERR_NO_MEMORY = 0x1001,    // a heap allocation failed, or a size beyond 32 bits
    PNG_ERR_NOT_EMPTY = 0x1002,    // load on a record that is not empty
    PNG_ERR_BAD_DATA = 0x2000,     // not a PNG, damaged chunks or damaged image data
    PNG_ERR_BAD_CHUNKS = 0x2001,   // well formed, but uses what the decoder does not support
    PNG_ERR_BAD_FORMAT = 0x2002,   // requested output format does not fit the image
    PNG_ERR_WRONG_STAGE = 0x2003,  // operation called in the wrong stage
    PNG_ERR_BITMAP = 0x2006,       // the system refused to create the bitmap
};

// Output format: byte 3 colour type, byte 2 bit depth, byte 1 bitmap-ready
// flag, byte 0 row converter index. Only the 27 codes of the format table
// are valid.
typedef uint32_t PngFormat;
const PngFormat PNG_FORMAT_DEFAULT = 0xFFFFFFFFu;

int PngInit(PngImage* image);
// path: NUL-terminated, 8-bit, in the system code page.
int PngLoadFile(PngImage* image, const char* path);
// In place of PngLoadFile: loads from a block the caller keeps alive until
// PngFree (fileOwned 0). Same checks and results as PngLoadFile after the
// file is read.
int PngLoadMemory(PngImage* image, const uint8_t* data, uint32_t size);
int PngDecode(PngImage* image);
// kind 0: a top-down DIB section; any other kind: a device-dependent bitmap
// compatible with the window's device context. The caller owns the result.
HBITMAP PngCreateBitmap(PngImage* image, HWND window, PngFormat format, int kind);
int PngFree(PngImage* image);

// Heap routines for every buffer of the decoder.
void* PngHeapAlloc(size_t size);        // not cleared; null on failure
void* PngHeapAllocZeroed(size_t size);  // cleared; null on failure
void PngHeapFree(void* block);          // null is ignored
void PngZeroBytes(void* block, size_t size);

// --- What the tile preview agrees to decode, stated once --------------------
//
// A real tile is 256 x 256 pixels (512 x 512 in high-resolution sets), a
// file of a few to a few hundred KB and at most about 1 MB of filtered
// image data. A file of 68 bytes, though, may declare 16384 x 16384 RGBA
// pixels, and a decoder that believes it allocates and writes gigabytes
// (the reader accepts sides up to 1,600,000). The preview refuses such
// images before it allocates anything for them; the caps lie far above any
// tile, so no real tile is ever refused.

// A larger file is not read at all.
const uint32_t kPreviewMaxFileBytes = 16u << 20;  // 16 MB
// At most 4096 x 4096 pixels: a bitmap of 64 MB at 32 bits per pixel.
const uint64_t kPreviewMaxPixels = 4096u * 4096u;
// At most 64 MB of inflated, filtered image data (pixelDataSize).
const uint64_t kPreviewMaxRawBytes = 64u << 20;

// True when a loaded image (PNG_STAGE_PARSED) is within the pixel and the
// raw-size cap.
bool PngPreviewFits(const PngImage* image);
