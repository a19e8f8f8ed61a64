/*
 * Decodes the zlib stream held in a PNG's IDAT chunks one bit at a time, giving a plain reference
 * for checking the fast inflater. OracleInflate sets up an Input, which joins the chunks' data
 * into one byte sequence, and Run takes from it the zlib header, the blocks and the Adler-32, in
 * stream order. For Huffman blocks Build makes the tables and DecodeSymbol reads through them. The
 * two block helpers wrap a bare zlib stream as a single IDAT chunk, so both inflaters can be given
 * identical memory.
 */
#include "tests/png/oracle_inflate.h"

#include <cstring>
#include <vector>

#include "png/png_internal.h"

namespace pngtest {
namespace {

uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Between chunks (left is 0) pos stands on the CRC of the chunk just finished, so the next length
// is at pos + 4, its type at pos + 8 and its data at pos + 12. Once done is set it stays set, and
// every later byte reads as zero.
struct Input {
    const uint8_t* pos;
    const uint8_t* end;
    uint32_t left;
    bool done;
    uint32_t bitBuf;
    unsigned bitCount;

    uint8_t NextByte() {
        if (done) return 0;
        for (;;) {
            // Both end - pos and left shrink by one per byte, so the test below is settled at a
            // chunk's first byte: a chunk cut short yields none of its data.
            if (left > 0) {
                // The rest of the chunk's data must lie inside the file copy.
                if (static_cast<size_t>(end - pos) < left) break;
                --left;
                return *pos++;
            }
            const uint8_t* next = pos + 12;
            if (next >= end || end - pos <= 12) break;
            // The mask clears the case bit of the last letter, so IDAt continues the data too. A
            // zero-length chunk just sends the loop on to the next header.
            if (pos[8] != 'I' || pos[9] != 'D' || pos[10] != 'A' || (pos[11] & 0xDF) != 'T') break;
            left = Be32(pos + 4);
            pos = next;
        }
        done = true;
        return 0;
    }
    unsigned Bit() {
        if (bitCount == 0) {
            bitBuf = NextByte();
            bitCount = 8;
        }
        const unsigned b = bitBuf & 1;
        bitBuf >>= 1;
        --bitCount;
        return b;
    }
    unsigned Bits(unsigned n) {
        unsigned v = 0;
        for (unsigned i = 0; i < n; ++i) v |= Bit() << i;
        return v;
    }
    // At most one byte is ever buffered, so this drops only the unused bits of the current byte
    // and NextByte can then be called directly.
    void Align() { bitCount = 0; }
};

// For each code length, limit is one past the last code and start is where its symbols begin.
// Within a length the symbols are stored highest first, because DecodeSymbol counts down from
// limit.
struct Table {
    uint16_t limit[16];
    uint16_t start[16];
    uint16_t count[16];
    uint16_t symbols[320];
    unsigned maxLength;
};

// The canonical limit table. Refused, as zlib refuses them: over-subscribed
// sets, and incomplete ones but for a literal/length or distance set that
// is empty or a single code of one bit.
bool Build(Table& t, const uint8_t* lengths, unsigned n, unsigned maxLength, bool codeLengthCode = false) {
    uint16_t count[16] = {};
    for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
    count[0] = 0;
    // Codes still free at the current length: three codes of one bit give 2 - 3 = -1,
    // over-subscribed.
    int left = 1;
    unsigned longest = 0;
    for (unsigned l = 1; l <= maxLength; ++l) {
        left = left * 2 - count[l];
        if (left < 0) return false;
        if (count[l]) longest = l;
    }
    if (left > 0 && (codeLengthCode || longest > 1)) return false;
    unsigned code = 0, place = 0;
    for (unsigned l = 1; l <= maxLength; ++l) {
        code = (code + count[l - 1]) * 2;
        t.limit[l] = count[l] ? static_cast<uint16_t>(code + count[l]) : 0;
        t.count[l] = count[l];
        t.start[l] = static_cast<uint16_t>(place);
        place += count[l];
    }
    uint16_t fill[16] = {};
    for (int s = static_cast<int>(n) - 1; s >= 0; --s)
        if (lengths[s]) t.symbols[t.start[lengths[s]] + fill[lengths[s]]++] = static_cast<uint16_t>(s);
    t.maxLength = maxLength;
    return true;
}

int DecodeSymbol(Input& in, const Table& t) {
    unsigned code = 0;
    for (unsigned l = 1; l <= t.maxLength; ++l) {
        code = (code << 1) | in.Bit();
        // No lower bound is needed, since a smaller value would begin with a shorter code and have
        // returned already. With lengths 1, 2, 2 for symbols 0, 1, 2, the bits 10 give code 2
        // under limit 4, so index 1 + (4 - 2) - 1 = 2, which holds symbol 1.
        if (t.count[l] && code < t.limit[l]) return t.symbols[t.start[l] + (t.limit[l] - code) - 1];
    }
    return -1;
}

const uint16_t kLBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint16_t kDBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                             193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Returns 1 only for a complete stream with a matching checksum. Output shorter than outSize is
// accepted, so callers need *produced; on failure that stays 0 although out may be partly written.
int Run(Input& in, uint8_t* out, size_t outSize, size_t* produced) {
    *produced = 0;
    size_t n = 0;
    const unsigned cmf = in.Bits(8), flg = in.Bits(8);
    // The two bytes must be a multiple of 31 as a big-endian number: 0x78 0x9C is 30876 = 31 *
    // 996. A preset dictionary is refused.
    if ((cmf * 256 + flg) % 31 || (cmf & 15) != 8 || (cmf >> 4) > 7 || (flg & 0x20)) return 0;
    bool final = false;
    do {
        final = in.Bit() != 0;
        const unsigned type = in.Bits(2);
        if (type == 3) return 0;
        if (type == 0) {
            in.Align();
            const unsigned len = in.Bits(16), nlen = in.Bits(16);
            if ((len ^ 0xFFFF) != nlen) return 0;
            if (len > outSize - n) return 0;
            for (unsigned i = 0; i < len; ++i) out[n++] = in.NextByte();
            // In a do-while this jumps to the test of final, so a last stored block still ends the
            // loop.
            continue;
        }
        Table lit, dist;
        bool fixedDist = false;
        if (type == 1) {
            uint8_t l[288];
            // Symbols 286 and 287 are needed to make the code complete, but are refused when
            // decoded.
            for (unsigned s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
            Build(lit, l, 288, 9);
            fixedDist = true;
        } else {
            const unsigned hlit = in.Bits(5) + 257, hdist = in.Bits(5) + 1, hclen = in.Bits(4) + 4;
            if (hlit > 286 || hdist > 30) return 0;
            uint8_t cl[19] = {};
            for (unsigned i = 0; i < hclen; ++i) cl[kOrder[i]] = static_cast<uint8_t>(in.Bits(3));
            Table clt;
            if (!Build(clt, cl, 19, 7, true)) return 0;
            uint8_t lengths[320];
            unsigned k = 0;
            // Both sets of lengths are read as one run, since a repeat may cross from the literal
            // lengths into the distance lengths.
            while (k < hlit + hdist) {
                const int sym = DecodeSymbol(in, clt);
                if (sym < 0) return 0;
                if (sym < 16) {
                    lengths[k++] = static_cast<uint8_t>(sym);
                    continue;
                }
                unsigned rep;
                uint8_t v = 0;
                if (sym == 16) {
                    if (k == 0) return 0;  // nothing to repeat
                    v = lengths[k - 1];
                    rep = 3 + in.Bits(2);
                } else if (sym == 17) {
                    rep = 3 + in.Bits(3);
                } else {
                    rep = 11 + in.Bits(7);
                }
                if (k + rep > hlit + hdist) return 0;
                while (rep--) lengths[k++] = v;
            }
            if (!Build(lit, lengths, hlit, 15) || !Build(dist, lengths + hlit, hdist, 15)) return 0;
        }
        // Only symbol 256 leaves this loop normally. A set without it ends in a refusal, as every
        // other symbol adds output until outSize is reached.
        for (;;) {
            const int sym = DecodeSymbol(in, lit);
            if (sym < 0 || sym > 285) return 0;
            if (sym == 256) break;
            if (sym < 256) {
                if (n == outSize) return 0;
                out[n++] = static_cast<uint8_t>(sym);
                continue;
            }
            const unsigned ls = static_cast<unsigned>(sym) - 257;
            // Extra bits grow by one every four symbols: 265 to 268 take 1, 281 to 284 take 5, and
            // 285 takes none. Symbol 266 thus means 13 or 14.
            const unsigned lextra = (sym >= 265 && sym <= 284) ? ((sym - 265) >> 2) + 1 : 0;
            const size_t length = kLBase[ls] + in.Bits(lextra);
            int ds;
            if (fixedDist) {
                ds = 0;
                // Huffman codes arrive high bit first, so Bits(), which fills from the low end,
                // would reverse this one.
                for (int i = 0; i < 5; ++i) ds = (ds << 1) | static_cast<int>(in.Bit());
            } else {
                ds = DecodeSymbol(in, dist);
            }
            if (ds < 0 || ds > 29) return 0;
            const unsigned dextra = ds >= 4 ? (static_cast<unsigned>(ds) - 2) >> 1 : 0;
            const size_t distance = kDBase[ds] + in.Bits(dextra);
            if (length > outSize - n || distance > n) return 0;
            // Must go byte by byte: when distance is less than length, the copy reads bytes it has
            // just written. Distance 1 repeats the last byte.
            for (size_t i = 0; i < length; ++i, ++n) out[n] = out[n - distance];
        }
    } while (!final);
    in.Align();
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored = (stored << 8) | in.NextByte();
    // Without this, zeros supplied past the end could pass for checksum bytes. A stream ending
    // exactly at the input's last byte leaves done false.
    if (in.done) return 0;  // a byte of the trailer, at least, lies past the input
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < n; ++i) {
        a = (a + out[i]) % 65521;
        b = (b + a) % 65521;
    }
    if (stored != ((b << 16) | a)) return 0;
    *produced = n;
    return 1;
}

}  // namespace

// firstData must point at the length field of the first IDAT chunk. Stepping back four bytes puts
// pos where a preceding CRC would be, as Input expects.
int OracleInflate(const PngImage* image, uint8_t* out, size_t outSize, size_t* produced) {
    Input in{image->firstData - 4, image->fileData + image->fileSize, 0, false, 0, 0};
    return Run(in, out, outSize, produced);
}

std::vector<uint8_t> WrapAsIdat(const uint8_t* zlib, size_t size) {
    // Four spare bytes, then [length]["IDAT"][data][CRC slot].
    std::vector<uint8_t> file(4 + 12 + size, 0);
    const uint32_t n = static_cast<uint32_t>(size);
    file[4] = static_cast<uint8_t>(n >> 24);
    file[5] = static_cast<uint8_t>(n >> 16);
    file[6] = static_cast<uint8_t>(n >> 8);
    file[7] = static_cast<uint8_t>(n);
    std::memcpy(&file[8], "IDAT", 4);
    // The guard keeps a null zlib pointer with size 0 away from memcpy.
    if (size) std::memcpy(&file[12], zlib, size);
    return file;
}

// The record borrows the vector's storage, so file must outlive it and not be resized. Its first
// four bytes are the spare ones before the chunk's length field.
PngImage RecordOver(std::vector<uint8_t>& file) {
    PngImage image;
    std::memset(&image, 0, sizeof image);
    image.fileData = file.data();
    image.fileSize = static_cast<uint32_t>(file.size());
    image.firstData = file.data() + 4;
    return image;
}

int OracleInflateBlock(const uint8_t* zlib, size_t size, uint8_t* out, size_t outSize, size_t* produced) {
    std::vector<uint8_t> file = WrapAsIdat(zlib, size);
    const PngImage image = RecordOver(file);
    return OracleInflate(&image, out, outSize, produced);
}

int FastInflateBlock(const uint8_t* zlib, size_t size, uint8_t* out, size_t outSize, size_t* produced) {
    std::vector<uint8_t> file = WrapAsIdat(zlib, size);
    const PngImage image = RecordOver(file);
    PngIdatReader reader;
    PngIdatStart(&reader, &image);
    return PngInflateInto(&reader, out, outSize, produced);
}

}  // namespace pngtest
