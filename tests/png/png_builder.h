// Test-side PNG and zlib writers, independent of the decoder: a bit writer
// that lets a case say exactly which field of a stream is wrong, simple
// deflate encoders (stored, fixed, dynamic), and PNG assembly with any
// chunk layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pngtest {

using Bytes = std::vector<uint8_t>;

// Deflate bit order: fields least significant bit first, Huffman codes most
// significant bit first.
class BitWriter {
public:
    void Bits(uint32_t value, unsigned count);
    void Code(uint32_t code, unsigned length);  // a Huffman code, MSB first
    void AlignToByte();
    void Byte(uint8_t b);  // after AlignToByte
    const Bytes& Finish();
    Bytes& bytes() { return m_out; }

private:
    Bytes m_out;
    uint32_t m_acc = 0;
    unsigned m_count = 0;
};

uint32_t RefCrc32(const uint8_t* p, size_t n);
uint32_t RefAdler32(const uint8_t* p, size_t n);

// One deflate token: a literal byte, or a match (length 3..258, distance 1..32768).
struct Token {
    uint16_t length;  // 0 for a literal
    uint16_t distance;
    uint8_t literal;
};
// Greedy tokens for data (matches up to maxDistance back; 0: literals only).
std::vector<Token> Tokenize(const Bytes& data, unsigned maxDistance = 32768);

// Writers of whole blocks into w.
void WriteStoredBlock(BitWriter& w, const uint8_t* data, size_t n, bool final);
void WriteFixedBlock(BitWriter& w, const std::vector<Token>& tokens, bool final);
// A dynamic block with code lengths chosen from the token statistics (limited
// to 15 bits); hlit/hdist: how many lengths to send (0: as few as possible).
void WriteDynamicBlock(BitWriter& w, const std::vector<Token>& tokens, bool final, unsigned hlit = 0,
                       unsigned hdist = 0);

// Hand-built dynamic blocks, every field chosen by the case.
// The canonical code (most significant bit first) of symbol under lengths.
void Emit(BitWriter& w, const std::vector<uint8_t>& lengths, unsigned symbol);
// One symbol of the code-length sequence and its extra bits.
struct ClStep {
    unsigned symbol, extra, extraBits;
};
// A dynamic block header with explicit code lengths: HLIT and HDIST from the
// sizes of lit and dist, all 19 code-length code lengths sent. The
// code-length code is complete (symbols 0 to 12 of 4 bits, 13 to 18 of 5)
// unless clLengths says otherwise; the lengths are sent as plain symbols
// unless seq is given.
void DynamicHeader(BitWriter& w, bool final, const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist,
                   std::vector<ClStep> seq = {}, std::vector<uint8_t> clLengths = {});

enum class Deflate { Stored, Fixed, Dynamic, Mixed };
// A complete zlib stream of data (header 0x78 0x9C, Adler-32 trailer).
Bytes Zlib(const Bytes& data, Deflate mode = Deflate::Dynamic);
void ZlibHeader(BitWriter& w);
void ZlibTrailer(BitWriter& w, const Bytes& data);

// --- PNG assembly -----------------------------------------------------------

struct Chunk {
    std::string type;
    Bytes data;
    bool badCrc = false;
};
Bytes Ihdr(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colorType, uint8_t interlace = 0,
           uint8_t compression = 0, uint8_t filter = 0);
Bytes ChunkBytes(const Chunk& c);
Bytes Png(const std::vector<Chunk>& chunks);
// Splits a zlib stream into IDAT chunks of at most `piece` bytes (0: one),
// with `empties` zero-length IDAT chunks after each piece.
std::vector<Chunk> IdatChunks(const Bytes& zlib, size_t piece = 0, int empties = 0);

// An image of every kind: samples are packed PNG scanline bytes.
struct RawImage {
    uint32_t width = 0, height = 0;
    uint8_t bitDepth = 8, colorType = 0, interlace = 0;
    Bytes palette;  // RGB triples for colour type 3
};
unsigned BitsPerPixel(const RawImage& img);
// Deterministic pixel bytes of one full image (row-major, rowBytes each);
// palette indices stay below the palette size.
std::vector<Bytes> PatternRows(const RawImage& img, uint32_t seed);
// Filters and serialises the image (Adam7 when interlace is 1): rows of
// the full image in, filtered scanline bytes out. filterOf(row index within
// the data) chooses the filter type.
Bytes FilterImage(const RawImage& img, const std::vector<Bytes>& rows, int filterMode);
// A whole PNG of img with the given rows.
Bytes MakePng(const RawImage& img, const std::vector<Bytes>& rows, int filterMode, Deflate mode,
              size_t idatPiece = 0, int empties = 0);

// A tiny file that only declares an image: its header, for a palette image
// a PLTE of 256 entries, and an empty zlib stream (one final stored block of
// no bytes, Adler-32 1), which a decoder accepts for any size. The fixtures
// of images far too large for the preview.
Bytes DeclaredOnlyPng(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colorType, uint8_t interlace = 0);

}  // namespace pngtest
