// Pieces of the decoder shared between its files (and its tests, benchmark
// and fuzz target). Callers of the decoder use png_image.h only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "png/png_image.h"

// --- Image geometry ---------------------------------------------------------

// Samples per pixel of a PNG colour type (0 for an unknown type).
unsigned PngSamplesPerPixel(unsigned colorType);
unsigned PngBitsPerPixel(const PngImage* image);
// ceil(pixels * bitsPerPixel / 8), exact for every accepted image.
uint64_t PngRowBytes(uint64_t pixels, unsigned bitsPerPixel);

// The Adam7 passes, indexed by pass - 1.
extern const uint8_t kAdam7X0[7];
extern const uint8_t kAdam7Y0[7];
extern const uint8_t kAdam7Dx[7];
extern const uint8_t kAdam7Dy[7];
extern const uint8_t kAdam7ShiftX[7];  // log2(dx)
extern const uint8_t kAdam7ShiftY[7];  // log2(dy)

// Bit p-1 set for every non-empty pass p.
unsigned PngPassMask(uint32_t width, uint32_t height);
// Pixels per row and rows of a non-empty pass (1 .. 7).
uint32_t PngPassWidth(uint32_t width, int pass);
uint32_t PngPassRows(uint32_t height, int pass);
// Byte size of the filtered image data; never overflows.
uint64_t PngRawSize(const PngImage* image);

// --- Chunk walk ---------------------------------------------------------------

enum : uint32_t {
    CHUNK_ANCILLARY = 0,
    CHUNK_IHDR = 1,
    CHUNK_PLTE = 2,
    CHUNK_IDAT = 3,
    CHUNK_IEND = 4,
    CHUNK_UNKNOWN_CRITICAL = 5,
};

struct PngChunkInfo {
    uint32_t kind;
    uint32_t length;  // data bytes
    uint32_t crc;     // as stored
};

// 1 when the whole chunk at cursor lies inside the file; does not move cursor.
int PngNextChunk(const PngImage* image, PngChunkInfo* info);
int PngParseChunks(PngImage* image);
// True for the fifteen colour type and bit depth pairs PNG allows.
bool PngValidDepth(unsigned colorType, unsigned bitDepth);

// The two ways it computes the register are in crc32.h.
uint32_t PngCrc32(const uint8_t* bytes, size_t count);
// The folding constants, reflected: xK is x^K mod P; barrett is x^64 div P
// and poly is P itself, both 33 bits.
struct PngCrcFoldConstants {
    uint64_t x543, x479;  // folding over 512 bits: for the upper and lower half of a block
    uint64_t x159, x95;   // folding over 128 bits
    uint64_t x63;         // the last 96 bits to 64
    uint64_t barrett, poly;
};
uint32_t PngAdler32(const uint8_t* bytes, size_t count);

// --- Inflater -----------------------------------------------------------------

// The compressed bytes of the IDAT chain. Exhausted input reads as zeros,
// and those zero bytes are counted: a stream whose trailer is not all in
// the input is refused, as zlib refuses it.
struct PngIdatReader {
    const uint8_t* pos;   // next byte (or the CRC of a used-up chunk)
    const uint8_t* end;   // end of the file copy
    uint32_t left;        // bytes left in the current chunk
    int exhausted;
    uint64_t zeros;       // bytes read as 0 past the end of the input
};
void PngIdatStart(PngIdatReader* reader, const PngImage* image);
// A reader over one block of compressed bytes, not framed in chunks.
void PngIdatStartBytes(PngIdatReader* reader, const uint8_t* data, uint32_t size);
// The next compressed byte, or 0 once the input is exhausted.
uint8_t PngIdatNextByte(PngIdatReader* reader);

// One entry of a decode table:
//   bits 0-7    bits to consume: the code's length plus its extra bits (the
//               main-table bits for a link to a subtable)
//   bits 8-11   the code's length within this table (a link: subtable bits)
//   bits 12-15  kind
//   bits 16-31  literal, length or distance base, or subtable start
// The extra bits follow the code, so one shift consumes both.
typedef uint32_t PngHuffEntry;
enum : uint32_t {
    PNG_HUFF_LITERAL = 0x8000,
    PNG_HUFF_END = 0x4000,
    PNG_HUFF_LINK = 0x2000,
    PNG_HUFF_ERROR = 0x1000,  // value 0: no code here; value 1: a symbol outside the alphabet
};
inline PngHuffEntry PngHuffMake(uint32_t value, uint32_t kind, uint32_t codeLength, uint32_t extraBits) {
    return (value << 16) | kind | (codeLength << 8) | (codeLength + extraBits);
}
inline uint32_t PngHuffValue(PngHuffEntry e) { return e >> 16; }
inline uint32_t PngHuffTotal(PngHuffEntry e) { return e & 0xFF; }
inline uint32_t PngHuffCodeLength(PngHuffEntry e) { return (e >> 8) & 0x0F; }
enum PngHuffKind { PNG_HUFF_LITLEN, PNG_HUFF_DIST, PNG_HUFF_CODELEN };

const unsigned kPngLitlenBits = 11;
const unsigned kPngDistBits = 8;
const unsigned kPngCodelenBits = 7;
// Room for the main table and every subtable that a code set can need.
const unsigned kPngLitlenEntries = (1u << kPngLitlenBits) + 288 * (1u << (15 - kPngLitlenBits));
const unsigned kPngDistEntries = (1u << kPngDistBits) + 32 * (1u << (15 - kPngDistBits));

struct PngHuffTable {
    PngHuffKind kind;
    unsigned tableBits;
    PngHuffEntry* entries;  // storage of the caller
};

// Builds the decode table for symbolCount code lengths (maximum length
// maxLength; counts[L] codes of length L, counts[0] == 0). Returns 0 for a
// set that zlib refuses: one that over-subscribes the code space, or one
// that leaves part of it unused, but for a literal/length or distance set
// of no codes or of a single 1-bit code (whose other code fails when read).
int PngBuildHuffmanTable(PngHuffTable* table, const uint8_t* lengths, const uint16_t* counts,
                         unsigned symbolCount, unsigned maxLength);

// Why an inflate ended: one number for each check that can stop a stream,
// listed here and nowhere else. Internal: every failure leaves the one
// public code PNG_ERR_BAD_DATA in the record.
enum PngInflateResult : int {
    PNG_INFLATE_OK = 0,
    PNG_INFLATE_METHOD = 1,          // zlib compression method not 8
    PNG_INFLATE_WINDOW = 2,          // zlib window size field above 7
    PNG_INFLATE_DICTIONARY = 3,      // preset dictionary requested
    PNG_INFLATE_BLOCK_TYPE = 4,      // block type 3
    PNG_INFLATE_STORED_NLEN = 5,     // NLEN not the ones' complement of LEN
    PNG_INFLATE_STORED_ROOM = 6,     // stored block longer than the space left
    PNG_INFLATE_CODELEN_SET = 7,     // code-length code over-subscribed or incomplete
    PNG_INFLATE_CODELEN_CODE = 8,    // a code-length code outside the set (a guard: complete sets have none)
    PNG_INFLATE_REPEAT = 9,          // a repeat running past HLIT + HDIST lengths
    PNG_INFLATE_LITLEN_SET = 10,     // literal/length code over-subscribed or incomplete
    PNG_INFLATE_DIST_SET = 11,       // distance code over-subscribed or incomplete
    PNG_INFLATE_LITLEN_CODE = 12,    // a literal/length code that the set leaves unused
    PNG_INFLATE_LITLEN_SYMBOL = 13,  // literal/length symbol 286 or 287
    PNG_INFLATE_DIST_CODE = 14,      // a distance code that the set leaves unused (or has none)
    PNG_INFLATE_DIST_SYMBOL = 15,    // distance symbol 30 or 31
    PNG_INFLATE_OUTPUT_FULL = 16,    // a literal into a full buffer
    PNG_INFLATE_MATCH_ROOM = 17,     // a match running past the end of the buffer
    PNG_INFLATE_DISTANCE = 18,       // a distance reaching before the first byte
    PNG_INFLATE_ADLER = 19,          // the Adler-32 does not match
    PNG_INFLATE_SINK = 20,           // the streaming output's consumer refused a piece
    PNG_INFLATE_HEADER_CHECK = 21,   // the zlib header is not a multiple of 31
    PNG_INFLATE_TOO_MANY_CODES = 22,  // HLIT above 286 or HDIST above 30
    PNG_INFLATE_REPEAT_NOTHING = 23,  // code-length symbol 16 with no length before it
    PNG_INFLATE_TRUNCATED = 24,      // the input ends before the Adler-32 does
};

// Inflates the IDAT chain into pixelData (pixelDataSize bytes).
int PngInflate(PngImage* image);
// How far past the end of a match a fast match copy may write (always
// inside the output block; later output overwrites it).
const size_t kPngCopySlack = 40;

// The same over any output block; *produced receives the bytes written and
// *result (when given) why it ended. On success the kPngCopySlack bytes
// behind the data (or fewer, at the end of the block) are zero and the rest
// of the block keeps what it held: a cleared block stays cleared, and is
// written no further than it must be. Used by PngInflate, the benchmark and
// the tests.
int PngInflateInto(PngIdatReader* reader, uint8_t* out, size_t outSize, size_t* produced,
                   PngInflateResult* result = nullptr);

// Streaming: the same stream with at most outSize bytes of output, none of
// it kept. The output goes to sink in pieces, in order (the sink returns 0
// to stop the inflate, PNG_INFLATE_SINK); work (workSize bytes, at least
// kPngInflateStreamMin) holds the match history and the next piece, and is
// all the output memory there is. Every other result, and *produced, are
// those PngInflateInto gives for a block of outSize bytes; the sink may
// have seen the output before a failure found later.
typedef int (*PngInflateSink)(void* context, const uint8_t* data, size_t count);
// The farthest a deflate distance reaches back.
const size_t kPngInflateHistory = 32768;
// The history, one longest match and the fast copy's slack, and a byte.
const size_t kPngInflateStreamMin = kPngInflateHistory + 258 + kPngCopySlack + 1;
int PngInflateStream(PngIdatReader* reader, uint8_t* work, size_t workSize, uint64_t outSize, PngInflateSink sink,
                     void* context, uint64_t* produced, PngInflateResult* result = nullptr);

// --- Formats and reconstruction ---------------------------------------------

typedef uint8_t* (*PngRowConverter)(const uint8_t* src, size_t length, uint8_t* dst);
extern const PngRowConverter kPngRowConverters[15];

uint8_t* RowCopy(const uint8_t* src, size_t length, uint8_t* dst);
uint8_t* RowSwap16(const uint8_t* src, size_t length, uint8_t* dst);
uint8_t* RowRgb16ToBgr16(const uint8_t* src, size_t length, uint8_t* dst);
uint8_t* RowRgba16ToBgr16(const uint8_t* src, size_t length, uint8_t* dst);
uint8_t* RowRgba16ToBgra16(const uint8_t* src, size_t length, uint8_t* dst);
uint8_t* RowGa16ToGray16(const uint8_t* src, size_t length, uint8_t* dst);
uint8_t* RowEvery2ndByte(const uint8_t* src, size_t length, uint8_t* dst);
uint8_t* RowRgb16ToBgr8(const uint8_t* src, size_t length, uint8_t* dst);
uint8_t* RowRgba16ToBgr8(const uint8_t* src, size_t length, uint8_t* dst);
uint8_t* RowRgba16ToBgra8(const uint8_t* src, size_t length, uint8_t* dst);
uint8_t* RowEvery4thByte(const uint8_t* src, size_t length, uint8_t* dst);
uint8_t* RowExpand2To4(const uint8_t* src, size_t length, uint8_t* dst);
uint8_t* RowRgbToBgr(const uint8_t* src, size_t length, uint8_t* dst);
uint8_t* RowRgbaToBgr(const uint8_t* src, size_t length, uint8_t* dst);
uint8_t* RowRgbaToBgra(const uint8_t* src, size_t length, uint8_t* dst);

struct PngFormatInfo {
    PngFormat code;
    uint8_t outBits;
};
extern const PngFormatInfo kPngFormats[27];
// The table row of an exact code, or null.
const PngFormatInfo* PngFindFormat(PngFormat code);
PngFormat PngDefaultFormat(unsigned colorType, unsigned bitDepth);
// ceil(width * outBits / 8) rounded up to a multiple of 4.
uint64_t PngOutStride(uint32_t width, unsigned outBits);

// Fills the top-down output area (height rows of outStride bytes for the
// format's outBits) from a decoded record.
int PngReconstructRows(PngImage* image, uint8_t* output, PngFormat format);
// Unfilters one row of rowBytes bytes; prev is null for a first row.
// Returns 0 for a filter type above 4.
int PngUnfilterRow(unsigned filterType, const uint8_t* filtered, const uint8_t* prev, uint8_t* row,
                   size_t rowBytes, unsigned distance);

void ScatterPass1(int pass, unsigned outBits, size_t outStride, const uint8_t* src, size_t length,
                  uint8_t* outRow);
void ScatterPass2(int pass, unsigned outBits, size_t outStride, const uint8_t* src, size_t length,
                  uint8_t* outRow);
void ScatterPass4(int pass, unsigned outBits, size_t outStride, const uint8_t* src, size_t length,
                  uint8_t* outRow);
void ScatterPassBytes(int pass, unsigned outBits, size_t outStride, const uint8_t* src, size_t length,
                      uint8_t* outRow);

// --- Bitmap -------------------------------------------------------------------

// Header and colour table of the image's bitmap; *defaultFormat receives the
// image's default format code.
void PngBuildBitmapInfo(const PngImage* image, platform::BITMAPINFO256* info, PngFormat* defaultFormat);

// CPU features, detected once per process. Every fast path has a plain twin
// that gives the same results; the fast one runs only when its feature is
// set here.
struct PngCpuFeatures {
    bool avx2;    // Adler-32, 32 bytes a step
    bool ssse3;   // RGBA to BGRA, four pixels a shuffle
    bool pclmul;  // CRC-32 folding (with sse41)
    bool bmi2;    // the inflate block loop built for BMI2
    bool sse41;
    bool sse2;    // Paeth and Average for 3- and 4-byte pixels
};
// What the decoder uses: the CPU's features, or none at all when the
// environment says VEXLOR_CPU=plain (read at the first call).
const PngCpuFeatures& PngCpu();
// What the CPU has, whatever the environment says.
PngCpuFeatures PngCpuDetected();
// True when the environment asks for the plain paths.
bool PngCpuPlainRequested();
