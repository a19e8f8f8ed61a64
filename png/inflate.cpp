// PngDecode and the inflater: the zlib stream spread over the IDAT chain,
// decompressed straight into pixelData, which is also the match history.
// A streaming mode runs the same block loop over a small work buffer that
// keeps the last 32 KB as match history and hands the output on in pieces.
//
// Huffman codes are decoded with lookup tables (a main table indexed by the
// next bits, subtables for the longer codes) from a 64-bit bit buffer. The
// results are those of a decoder that reads one bit at a time: exhausted
// input reads as zero bits, a stream may end before the buffer is full,
// and one that would overrun it fails at the first byte that does not fit.
#include <cstring>

#include "png/png_internal.h"

namespace {

// Match lengths of symbols 257 .. 285: base and extra bits.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Distances of symbols 0 .. 29: base and extra bits.
constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which the code-length code lengths are stored.
const uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

const size_t kCopySlack = kPngCopySlack;

inline uint32_t Load32BE(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t Load64LE(const uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
#else
    uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
    return w;
#endif
}

// The entry of a symbol that deflate does not define (value 1 tells it from
// a code that is not in the set, value 0).
constexpr PngHuffEntry kOutsideAlphabet = (1u << 16) | PNG_HUFF_ERROR;

// Entries without their code length, by symbol: value, kind and extra bits
// (in the length fields, to which the code length is added).
struct EntryTemplates {
    PngHuffEntry litlen[288];
    PngHuffEntry dist[32];
};

constexpr EntryTemplates MakeTemplates() {
    EntryTemplates t{};
    for (unsigned s = 0; s < 288; ++s) {
        if (s < 256)
            t.litlen[s] = (s << 16) | PNG_HUFF_LITERAL;
        else if (s == 256)
            t.litlen[s] = PNG_HUFF_END;
        else if (s <= 285)
            t.litlen[s] = (static_cast<uint32_t>(kLengthBase[s - 257]) << 16) | kLengthExtra[s - 257];
        else
            t.litlen[s] = kOutsideAlphabet;  // 286 and 287 fail when decoded
    }
    for (unsigned s = 0; s < 32; ++s)
        t.dist[s] = s <= 29 ? (static_cast<uint32_t>(kDistBase[s]) << 16) | kDistExtra[s] : kOutsideAlphabet;
    return t;
}

constexpr EntryTemplates kTemplates = MakeTemplates();

// The entry of a symbol whose code takes codeLength bits in its table.
inline PngHuffEntry SymbolEntry(PngHuffKind kind, unsigned symbol, unsigned codeLength) {
    const PngHuffEntry t = kind == PNG_HUFF_LITLEN ? kTemplates.litlen[symbol]
                           : kind == PNG_HUFF_DIST ? kTemplates.dist[symbol]
                                                   : symbol << 16;
    return t + (codeLength << 8) + codeLength;
}

// Bit-reversed bytes.
struct ReverseTable {
    uint8_t r[256];
};
constexpr ReverseTable MakeReverse() {
    ReverseTable t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned v = 0;
        for (unsigned b = 0; b < 8; ++b) v |= ((i >> b) & 1u) << (7 - b);
        t.r[i] = static_cast<uint8_t>(v);
    }
    return t;
}
constexpr ReverseTable kReverse = MakeReverse();

// Reverses the low `length` bits of code (canonical codes are sent most
// significant bit first, the bit buffer holds them least significant first).
inline unsigned ReverseBits(unsigned code, unsigned length) {
    const unsigned r16 = (static_cast<unsigned>(kReverse.r[code & 0xFF]) << 8) | kReverse.r[(code >> 8) & 0xFF];
    return r16 >> (16 - length);
}

struct BitReader {
    uint64_t buf;    // next bits, least significant first
    unsigned count;  // valid bits in buf
    PngIdatReader* in;
};

// The bit reader as the symbol loop holds it: a local copy with the input
// position beside it. A BitReader in memory could be aliased by the output
// stores and kept there.
struct LoopBits {
    uint64_t buf;
    unsigned count;
    const uint8_t* pos;
    uint32_t left;
    PngIdatReader* in;
};

__attribute__((always_inline)) inline LoopBits LoopBitsOf(const BitReader& br) {
    return {br.buf, br.count, br.in->pos, br.in->left, br.in};
}

__attribute__((always_inline)) inline void SaveLoopBits(const LoopBits& b, BitReader& br) {
    br.buf = b.buf;
    br.count = b.count;
    b.in->pos = b.pos;
    b.in->left = b.left;
}

// Brings the buffer to 56 .. 63 valid bits (never 64: the word refill shifts
// by the count). Bits above `count` are either zero or the true bits of the
// next input byte, so OR-ing that byte in again is harmless.
__attribute__((always_inline)) inline void RefillLoop(LoopBits& b) {
    if (b.left >= 8) {
        b.buf |= Load64LE(b.pos) << b.count;
        const unsigned take = (63 - b.count) >> 3;
        b.pos += take;
        b.left -= take;
        b.count |= 56;
        return;
    }
    b.in->pos = b.pos;
    b.in->left = b.left;
    while (b.count < 56) {
        b.buf |= static_cast<uint64_t>(PngIdatNextByte(b.in)) << b.count;
        b.count += 8;
    }
    b.pos = b.in->pos;
    b.left = b.in->left;
}

// The same for the bit reader outside the symbol loop.
inline void Refill(BitReader& br) {
    if (br.count >= 56) return;
    LoopBits b = LoopBitsOf(br);
    RefillLoop(b);
    SaveLoopBits(b, br);
}

inline unsigned Peek(const BitReader& br, unsigned n) {
    return static_cast<unsigned>(br.buf & ((uint64_t{1} << n) - 1));
}
inline void Drop(BitReader& br, unsigned n) {
    br.buf >>= n;
    br.count -= n;
}
// n <= 32, with at least n valid bits.
inline unsigned Take(BitReader& br, unsigned n) {
    const unsigned v = Peek(br, n);
    Drop(br, n);
    return v;
}

// Decodes one code-length symbol (no extra bits in its entries).
inline PngHuffEntry Decode(BitReader& br, const PngHuffEntry* table, unsigned tableBits) {
    const PngHuffEntry e = table[Peek(br, tableBits)];
    Drop(br, PngHuffTotal(e));
    return e;
}

struct FixedTables {
    PngHuffEntry litlen[1u << kPngLitlenBits];
    PngHuffEntry dist[1u << kPngDistBits];
};

// Counts the codes of each length among n code lengths and builds their
// table; 0 for a set that PngBuildHuffmanTable refuses.
int BuildTable(PngHuffKind kind, unsigned tableBits, PngHuffEntry* store, const uint8_t* lengths, unsigned n,
               unsigned maxLength) {
    uint16_t counts[16] = {};
    for (unsigned i = 0; i < n; ++i) ++counts[lengths[i]];
    counts[0] = 0;
    PngHuffTable table{kind, tableBits, store};
    return PngBuildHuffmanTable(&table, lengths, counts, n, maxLength);
}

FixedTables BuildFixed() {
    FixedTables t;
    uint8_t lengths[288];
    for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    BuildTable(PNG_HUFF_LITLEN, kPngLitlenBits, t.litlen, lengths, 288, 9);
    // Five raw bits, most significant first, are the canonical code of 32
    // symbols of length 5.
    uint8_t distLengths[32];
    for (uint8_t& l : distLengths) l = 5;
    BuildTable(PNG_HUFF_DIST, kPngDistBits, t.dist, distLengths, 32, 5);
    return t;
}

const FixedTables& Fixed() {
    static const FixedTables tables = BuildFixed();
    return tables;
}

// Copies a stored block's bytes: first those already in the bit buffer, then
// straight from the IDAT chain. Exhausted input gives zeros.
void CopyStored(BitReader& br, uint8_t* o, size_t len) {
    while (len > 0 && br.count >= 8) {
        *o++ = static_cast<uint8_t>(br.buf);
        Drop(br, 8);
        --len;
    }
    if (len == 0) return;
    br.buf = 0;  // empty now; forget any look-ahead bits of the byte at pos
    PngIdatReader& r = *br.in;
    while (len > 0) {
        if (!r.exhausted && r.left > 0) {
            const size_t n = len < r.left ? len : r.left;
            std::memcpy(o, r.pos, n);
            r.pos += n;
            r.left -= static_cast<uint32_t>(n);
            o += n;
            len -= n;
            continue;
        }
        *o++ = PngIdatNextByte(&r);
        --len;
        if (r.exhausted) {
            std::memset(o, 0, len);
            return;
        }
    }
}

// --- A dynamic block's code tables ----------------------------------------------

// The hclen code-length code lengths, in their stored order; builds the
// code-length table.
PngInflateResult ReadCodeLengthCode(BitReader& br, unsigned hclen, PngHuffEntry* clStore) {
    uint8_t clLengths[19] = {};
    for (unsigned i = 0; i < hclen; ++i) {
        if (br.count < 3) Refill(br);
        clLengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(Take(br, 3));
    }
    if (!BuildTable(PNG_HUFF_CODELEN, kPngCodelenBits, clStore, clLengths, 19, 7)) return PNG_INFLATE_CODELEN_SET;
    return PNG_INFLATE_OK;
}

// The total code lengths of both sets, sent in the code-length code: a
// length (0 .. 15), the last length 3 .. 6 times (16), or 3 .. 10 (17) or
// 11 .. 138 (18) zeros.
PngInflateResult ReadCodeLengths(BitReader& br, const PngHuffEntry* clStore, uint8_t* lengths, unsigned total) {
    unsigned n = 0;
    while (n < total) {
        if (br.count < 14) Refill(br);  // a 7-bit code and 7 extra bits
        const PngHuffEntry e = Decode(br, clStore, kPngCodelenBits);
        if (e & PNG_HUFF_ERROR) return PNG_INFLATE_CODELEN_CODE;
        const unsigned sym = PngHuffValue(e);
        if (sym < 16) {
            lengths[n++] = static_cast<uint8_t>(sym);
            continue;
        }
        unsigned repeat;
        uint8_t value = 0;
        if (sym == 16) {
            if (n == 0) return PNG_INFLATE_REPEAT_NOTHING;
            value = lengths[n - 1];
            repeat = 3 + Take(br, 2);
        } else if (sym == 17) {
            repeat = 3 + Take(br, 3);
        } else {
            repeat = 11 + Take(br, 7);
        }
        if (repeat > total - n) return PNG_INFLATE_REPEAT;
        std::memset(lengths + n, value, repeat);
        n += repeat;
    }
    return PNG_INFLATE_OK;
}

// Reads HLIT, HDIST, HCLEN and the code lengths; builds both tables.
PngInflateResult ReadDynamicTables(BitReader& br, PngHuffEntry* litStore, PngHuffEntry* distStore) {
    Refill(br);
    const unsigned hlit = Take(br, 5) + 257;
    const unsigned hdist = Take(br, 5) + 1;
    const unsigned hclen = Take(br, 4) + 4;
    // Symbols 286, 287 and distances 30, 31 can never be used; zlib refuses
    // a block that sends lengths for them.
    if (hlit > 286 || hdist > 30) return PNG_INFLATE_TOO_MANY_CODES;
    PngHuffEntry clStore[1u << kPngCodelenBits];
    uint8_t lengths[320];
    PngInflateResult why = ReadCodeLengthCode(br, hclen, clStore);
    if (why == PNG_INFLATE_OK) why = ReadCodeLengths(br, clStore, lengths, hlit + hdist);
    if (why != PNG_INFLATE_OK) return why;
    if (!BuildTable(PNG_HUFF_LITLEN, kPngLitlenBits, litStore, lengths, hlit, 15)) return PNG_INFLATE_LITLEN_SET;
    if (!BuildTable(PNG_HUFF_DIST, kPngDistBits, distStore, lengths + hlit, hdist, 15)) return PNG_INFLATE_DIST_SET;
    return PNG_INFLATE_OK;
}

// --- The symbol loop of a Huffman block -------------------------------------------
// Everything the loop calls is always inlined: into the plain loop and into
// the one built for BMI2 alike, and so that the bit reader stays in
// registers.

// Consumes an entry's code and extra bits (at most 28: the shift needs no
// mask of its own).
__attribute__((always_inline)) inline void DropEntry(LoopBits& b, PngHuffEntry e) {
    b.buf >>= e & 63;
    b.count -= e & 0xFF;
}

// The subtable entry behind a link found with `bits` main-table bits.
__attribute__((always_inline)) inline PngHuffEntry FollowLink(LoopBits& b, const PngHuffEntry* table, PngHuffEntry e,
                                                              unsigned bits) {
    b.buf >>= bits;
    b.count -= bits;
    return table[(e >> 16) + (b.buf & ((1u << PngHuffCodeLength(e)) - 1))];
}

// Looks up the entry at the front of the buffer, following a link.
__attribute__((always_inline)) inline PngHuffEntry Lookup(LoopBits& b, const PngHuffEntry* table, unsigned bits) {
    const PngHuffEntry e = table[b.buf & ((1u << bits) - 1)];
    return (e & PNG_HUFF_LINK) ? FollowLink(b, table, e, bits) : e;
}

// Value plus extra bits of an entry whose code and extra bits were just
// consumed from saved.
__attribute__((always_inline)) inline size_t WithExtra(PngHuffEntry e, uint64_t saved) {
    return (e >> 16) + static_cast<size_t>((saved & ((uint64_t{1} << (e & 0xFF)) - 1)) >> PngHuffCodeLength(e));
}

// Copies from src to stop in words of kWord bytes, two of them first (every
// match is at least 3 bytes long, and distance >= kWord: a word never reads
// what it writes).
template <size_t kWord>
__attribute__((always_inline)) inline void CopyWords(uint8_t* o, const uint8_t* src, uint8_t* const stop) {
    std::memcpy(o, src, kWord);
    std::memcpy(o + kWord, src + kWord, kWord);
    o += 2 * kWord;
    src += 2 * kWord;
    while (o < stop) {
        std::memcpy(o, src, kWord);
        o += kWord;
        src += kWord;
    }
}

// Copies a match of length bytes from distance back into o, with room bytes
// left in the output; returns its end. With room for kCopySlack bytes more
// it copies whole words, which may write up to kCopySlack - 1 bytes past
// the match: later output overwrites them (or the end clears them).
__attribute__((always_inline)) inline uint8_t* CopyMatch(uint8_t* o, size_t distance, size_t length, size_t room) {
    const uint8_t* src = o - distance;
    uint8_t* const stop = o + length;
    if (room < length + kCopySlack) {
        while (o < stop) *o++ = *src++;
        return stop;
    }
    if (distance >= 16) {
        CopyWords<16>(o, src, stop);
    } else if (distance >= 8) {
        CopyWords<8>(o, src, stop);
    } else if (distance == 1) {
        const uint64_t v = *src * 0x0101010101010101ull;
        std::memcpy(o, &v, 8);
        std::memcpy(o + 8, &v, 8);
        o += 16;
        while (o < stop) {
            std::memcpy(o, &v, 8);
            std::memcpy(o + 8, &v, 8);
            o += 16;
        }
    } else {
        // The first `distance` bytes of each word are right; the next word
        // starts where they end.
        do {
            uint64_t v;
            std::memcpy(&v, src, 8);
            std::memcpy(o, &v, 8);
            o += distance;
            src += distance;
        } while (o < stop);
    }
    return stop;
}

// The symbol loop of one Huffman block. Returns the new output position, or
// null on failure with *why set.
//
// kStream adds one test before each symbol: at or past limit the loop stops
// (*paused set, the symbol not yet consumed) so that the caller can make
// room. The whole-buffer loop is compiled without it.
//
// A main-table lookup needs 11 valid bits, a literal/length with its extra
// bits 20 (a 15-bit code with 5), a distance 28 (15 and 13). The next entry
// is looked up before the buffer is refilled (the refill only adds bits
// above the valid ones), so the lookup does not wait for it, and before the
// current match is copied. The refill at the top of the loop is
// unconditional: a branch on the bit count mispredicts often, while the one
// on the input left almost never does.
template <bool kStream>
__attribute__((always_inline)) inline uint8_t* InflateBlockBody(BitReader& br, const PngHuffEntry* lit,
                                                                const PngHuffEntry* dist, uint8_t* const start,
                                                                uint8_t* o, uint8_t* const end,
                                                                uint8_t* const limit, bool* paused,
                                                                PngInflateResult* why) {
    const unsigned litMask = (1u << kPngLitlenBits) - 1;
    LoopBits b = LoopBitsOf(br);
    uint8_t* result = nullptr;
    RefillLoop(b);
    PngHuffEntry e = lit[b.buf & litMask];
    for (;;) {
        if (kStream && o >= limit) {
            *paused = true;
            result = o;
            break;
        }
        RefillLoop(b);
        if (e & PNG_HUFF_LINK) e = FollowLink(b, lit, e, kPngLitlenBits);
        uint64_t saved = b.buf;
        DropEntry(b, e);
        if (e & PNG_HUFF_LITERAL) {
            if (o == end) {
                *why = PNG_INFLATE_OUTPUT_FULL;
                break;
            }
            *o++ = static_cast<uint8_t>(e >> 16);
            e = lit[b.buf & litMask];  // at least 41 bits left
            continue;
        }
        if (e & (PNG_HUFF_END | PNG_HUFF_ERROR)) {
            if (e & PNG_HUFF_END)
                result = o;
            else
                *why = (e >> 16) ? PNG_INFLATE_LITLEN_SYMBOL : PNG_INFLATE_LITLEN_CODE;
            break;
        }
        const size_t length = WithExtra(e, saved);
        if (b.count < 28) RefillLoop(b);
        const PngHuffEntry d = Lookup(b, dist, kPngDistBits);
        saved = b.buf;
        DropEntry(b, d);
        if (d & PNG_HUFF_ERROR) {
            *why = (d >> 16) ? PNG_INFLATE_DIST_SYMBOL : PNG_INFLATE_DIST_CODE;
            break;
        }
        const size_t distance = WithExtra(d, saved);
        if (b.count < 11) RefillLoop(b);
        e = lit[b.buf & litMask];

        const size_t room = static_cast<size_t>(end - o);
        if (length > room) {
            *why = PNG_INFLATE_MATCH_ROOM;
            break;
        }
        if (distance > static_cast<size_t>(o - start)) {
            *why = PNG_INFLATE_DISTANCE;
            break;
        }
        o = CopyMatch(o, distance, length, room);
    }
    SaveLoopBits(b, br);
    return result;
}

// The loop compiled plainly, and with BMI2's shifts and bit extraction;
// RunBlock chooses once per process, by the CPU.
template <bool kStream>
uint8_t* RunBlockPlain(BitReader& br, const PngHuffEntry* lit, const PngHuffEntry* dist, uint8_t* start, uint8_t* o,
                       uint8_t* end, uint8_t* limit, bool* paused, PngInflateResult* why) {
    return InflateBlockBody<kStream>(br, lit, dist, start, o, end, limit, paused, why);
}

#if defined(__x86_64__) || defined(__i386__)
template <bool kStream>
__attribute__((target("bmi2"))) uint8_t* RunBlockBmi2(BitReader& br, const PngHuffEntry* lit,
                                                      const PngHuffEntry* dist, uint8_t* start, uint8_t* o,
                                                      uint8_t* end, uint8_t* limit, bool* paused,
                                                      PngInflateResult* why) {
    return InflateBlockBody<kStream>(br, lit, dist, start, o, end, limit, paused, why);
}
#endif

template <bool kStream>
uint8_t* RunBlock(BitReader& br, const PngHuffEntry* lit, const PngHuffEntry* dist, uint8_t* start, uint8_t* o,
                  uint8_t* end, uint8_t* limit, bool* paused, PngInflateResult* why) {
#if defined(__x86_64__) || defined(__i386__)
    static const bool bmi2 = PngCpu().bmi2;
    if (bmi2) return RunBlockBmi2<kStream>(br, lit, dist, start, o, end, limit, paused, why);
#endif
    return RunBlockPlain<kStream>(br, lit, dist, start, o, end, limit, paused, why);
}

// --- The zlib stream --------------------------------------------------------------

// The zlib header: method 8, window at most 32 KB, no preset dictionary,
// the two bytes a multiple of 31.
PngInflateResult ReadZlibHeader(BitReader& br) {
    Refill(br);
    const unsigned cmf = Take(br, 8);
    const unsigned flg = Take(br, 8);
    if ((cmf * 256 + flg) % 31 != 0) return PNG_INFLATE_HEADER_CHECK;
    if ((cmf & 0x0F) != 8) return PNG_INFLATE_METHOD;
    if ((cmf >> 4) > 7) return PNG_INFLATE_WINDOW;
    if (flg & 0x20) return PNG_INFLATE_DICTIONARY;
    return PNG_INFLATE_OK;
}

// A stored block's LEN and NLEN, at the next byte boundary.
PngInflateResult ReadStoredLength(BitReader& br, unsigned* len) {
    Drop(br, br.count & 7);
    Refill(br);
    *len = Take(br, 16);
    const unsigned nlen = Take(br, 16);
    return (*len ^ 0xFFFF) == nlen ? PNG_INFLATE_OK : PNG_INFLATE_STORED_NLEN;
}

// The header and the blocks up to the final one, each handed to output:
// output.Stored(br, len) takes a stored block's len bytes,
// output.Huffman(br, lit, dist) decodes a block with those tables.
template <class Output>
PngInflateResult InflateBlocks(BitReader& br, Output& output) {
    PngHuffEntry litStore[kPngLitlenEntries];
    PngHuffEntry distStore[kPngDistEntries];
    PngInflateResult why = ReadZlibHeader(br);
    bool final = false;
    while (!final && why == PNG_INFLATE_OK) {
        Refill(br);
        final = Take(br, 1) != 0;
        switch (Take(br, 2)) {
            case 0: {
                unsigned len = 0;
                why = ReadStoredLength(br, &len);
                if (why == PNG_INFLATE_OK) why = output.Stored(br, len);
                break;
            }
            case 1:
                why = output.Huffman(br, Fixed().litlen, Fixed().dist);
                break;
            case 2:
                why = ReadDynamicTables(br, litStore, distStore);
                if (why == PNG_INFLATE_OK) why = output.Huffman(br, litStore, distStore);
                break;
            default:
                why = PNG_INFLATE_BLOCK_TYPE;
        }
    }
    return why;
}

// The Adler-32 behind the last block, most significant byte first; false
// when part of it lies past the end of the input. The zero bytes read past
// the end are the last ones in the bit buffer, so the trailer is all input
// exactly when no more of them were read than the buffer still holds.
bool ReadZlibTrailer(BitReader& br, uint32_t* stored) {
    Drop(br, br.count & 7);
    Refill(br);
    *stored = 0;
    for (int i = 0; i < 4; ++i) *stored = (*stored << 8) | Take(br, 8);
    return br.in->zeros <= br.count / 8;
}

// The trailer against the Adler-32 of the output.
PngInflateResult CheckTrailer(BitReader& br, uint32_t adler) {
    uint32_t stored = 0;
    if (!ReadZlibTrailer(br, &stored)) return PNG_INFLATE_TRUNCATED;
    return stored == adler ? PNG_INFLATE_OK : PNG_INFLATE_ADLER;
}

// Leaves why in *result when asked for; non-zero for success.
int Report(PngInflateResult why, PngInflateResult* result) {
    if (result != nullptr) *result = why;
    return why == PNG_INFLATE_OK;
}

// The Adler-32 of A followed by B from those of A and B (B of lengthB
// bytes): s1 adds up, and every byte of B adds A's s1 once more to s2.
uint32_t AdlerCombine(uint32_t adlerA, uint32_t adlerB, size_t lengthB) {
    const uint32_t mod = 65521;
    const uint32_t rem = static_cast<uint32_t>(lengthB % mod);
    uint32_t s1 = adlerA & 0xFFFF;
    uint32_t s2 = rem * s1 % mod;
    s1 += (adlerB & 0xFFFF) + mod - 1;
    s2 += (adlerA >> 16) + (adlerB >> 16) + mod - rem;
    if (s1 >= mod) s1 -= mod;
    if (s1 >= mod) s1 -= mod;
    if (s2 >= 2 * mod) s2 -= 2 * mod;
    if (s2 >= mod) s2 -= mod;
    return s1 | (s2 << 16);
}

// --- The two outputs ----------------------------------------------------------------

// The whole output in one block, which is also the match history.
struct WholeOutput {
    uint8_t* const start;
    uint8_t* o;  // next output byte
    uint8_t* const end;

    PngInflateResult Stored(BitReader& br, unsigned len) {
        if (len > static_cast<size_t>(end - o)) return PNG_INFLATE_STORED_ROOM;
        CopyStored(br, o, len);
        o += len;
        return PNG_INFLATE_OK;
    }

    PngInflateResult Huffman(BitReader& br, const PngHuffEntry* lit, const PngHuffEntry* dist) {
        PngInflateResult why = PNG_INFLATE_OK;
        uint8_t* const next = RunBlock<false>(br, lit, dist, start, o, end, nullptr, nullptr, &why);
        if (next != nullptr) o = next;
        return why;
    }
};

// A work buffer that keeps the last kPngInflateHistory bytes as match
// history and hands the output on to a sink in pieces.
class StreamOutput {
public:
    StreamOutput(uint8_t* work, size_t workSize, uint64_t outSize, PngInflateSink sink, void* context)
        : m_work(work), m_workEnd(work + workSize), m_workSize(workSize), m_outSize(outSize), m_sink(sink),
          m_context(context), m_o(work), m_sent(work), m_end(work), m_limit(work) {
        SetBounds();
    }

    PngInflateResult Stored(BitReader& br, unsigned len) {
        if (len > m_outSize - m_base - static_cast<size_t>(m_o - m_work)) return PNG_INFLATE_STORED_ROOM;
        for (size_t left = len; left > 0;) {
            if (m_o == m_workEnd && !MakeRoom()) return PNG_INFLATE_SINK;
            const size_t room = static_cast<size_t>(m_workEnd - m_o);
            const size_t n = left < room ? left : room;
            CopyStored(br, m_o, n);
            m_o += n;
            left -= n;
        }
        return PNG_INFLATE_OK;
    }

    PngInflateResult Huffman(BitReader& br, const PngHuffEntry* lit, const PngHuffEntry* dist) {
        for (;;) {
            bool paused = false;
            PngInflateResult why = PNG_INFLATE_OK;
            uint8_t* const next = RunBlock<true>(br, lit, dist, m_work, m_o, m_end, m_limit, &paused, &why);
            if (next == nullptr) return why;
            m_o = next;
            if (!paused) return PNG_INFLATE_OK;
            if (!MakeRoom()) return PNG_INFLATE_SINK;
        }
    }

    // Hands the new output to the sink; false when the sink refuses it.
    bool Send() {
        const size_t n = static_cast<size_t>(m_o - m_sent);
        if (n == 0) return true;
        m_adler = AdlerCombine(m_adler, PngAdler32(m_sent, n), n);
        const uint8_t* piece = m_sent;
        m_sent = m_o;
        return m_sink(m_context, piece, n) != 0;
    }

    uint32_t Adler() const { return m_adler; }
    uint64_t Produced() const { return m_base + static_cast<size_t>(m_o - m_work); }

private:
    // While outSize lies beyond the buffer, the loop stops with room for one
    // more symbol (a match of 258 bytes and the fast copy's slack), so it
    // never meets the buffer's end; once outSize lies inside, the loop runs
    // against it and fails exactly where PngInflateInto would.
    void SetBounds() {
        const uint64_t left = m_outSize - m_base;
        if (left < m_workSize) {
            m_end = m_work + left;
            m_limit = m_workEnd;
        } else {
            m_end = m_workEnd;
            m_limit = m_workEnd - (258 + kCopySlack);
        }
    }

    // Sends the output, then keeps only the last kPngInflateHistory bytes: no
    // distance reaches further back, and every distance check against the
    // buffer start holds from then on.
    bool MakeRoom() {
        if (!Send()) return false;
        const size_t used = static_cast<size_t>(m_o - m_work);
        if (used > kPngInflateHistory) {
            std::memmove(m_work, m_o - kPngInflateHistory, kPngInflateHistory);
            m_base += used - kPngInflateHistory;
            m_o = m_sent = m_work + kPngInflateHistory;
            SetBounds();
        }
        return true;
    }

    uint8_t* const m_work;
    uint8_t* const m_workEnd;
    const size_t m_workSize;
    const uint64_t m_outSize;
    const PngInflateSink m_sink;
    void* const m_context;
    uint64_t m_base = 0;  // stream offset of m_work[0]
    uint8_t* m_o;         // next output byte
    uint8_t* m_sent;      // output before this has gone to the sink
    uint8_t* m_end;       // where outSize ends, or the end of the work buffer
    uint8_t* m_limit;     // the block loop stops here to make room
    uint32_t m_adler = 1;
};

// --- Huffman tables ------------------------------------------------------------------

// No code reaches this slot.
constexpr PngHuffEntry kNoCode = PNG_HUFF_ERROR;

// Over-subscribed sets are refused: their extra codes could never be read
// and their canonical values would not fit the code space. Incomplete ones
// are refused as zlib refuses them: always for the code-length code,
// otherwise unless the set is empty or one code of one bit. For a set that
// is taken, *longest receives its longest code length (0 when empty).
bool CodeSpaceTaken(PngHuffKind kind, const uint16_t* counts, unsigned maxLength, unsigned* longest) {
    int left = 1;
    *longest = 0;
    for (unsigned len = 1; len <= maxLength; ++len) {
        left = left * 2 - counts[len];
        if (left < 0) return false;
        if (counts[len] != 0) *longest = len;
    }
    return left == 0 || (kind != PNG_HUFF_CODELEN && *longest <= 1);
}

// The symbols that have a code, in canonical order: by code length, then by
// value.
void SortSymbols(const uint8_t* lengths, const uint16_t* counts, unsigned symbolCount, unsigned maxLength,
                 uint16_t* sorted) {
    uint16_t offsets[17];
    offsets[1] = 0;
    for (unsigned len = 1; len <= maxLength; ++len) offsets[len + 1] = static_cast<uint16_t>(offsets[len] + counts[len]);
    for (unsigned s = 0; s < symbolCount; ++s)
        if (lengths[s] != 0) sorted[offsets[lengths[s]]++] = static_cast<uint16_t>(s);
}

// How far the walk over the canonical codes has come: the next code (most
// significant bit first), its length, and its symbol's place in sorted.
struct CodeWalk {
    unsigned code = 0;
    unsigned len = 1;
    unsigned index = 0;
};

// The main table grows with the code length: the entries for lengths below
// L, copied to twice the size, are right for L bits; then every code of
// length L sets its one slot. Slots no code reaches stay kNoCode. True when
// no code is longer than the main table, which is then whole; otherwise
// walk stands at the first length beyond it.
bool FillMainTable(const PngHuffTable* table, const uint16_t* counts, const uint16_t* sorted, unsigned longest,
                   CodeWalk* walk) {
    const unsigned bits = table->tableBits;
    const unsigned mainSize = 1u << bits;
    PngHuffEntry* entries = table->entries;
    entries[0] = entries[1] = kNoCode;
    unsigned size = 2;
    unsigned code = 0;
    unsigned index = 0;
    unsigned len = 1;
    for (; len <= bits; ++len, code <<= 1) {
        if (len > 1) {
            std::memcpy(entries + size, entries, size * sizeof *entries);
            size *= 2;
        }
        for (unsigned k = 0; k < counts[len]; ++k, ++code)
            entries[ReverseBits(code, len)] = SymbolEntry(table->kind, sorted[index++], len);
        if (len >= longest) {
            // No longer codes: widen the table to its full size.
            while (size < mainSize) {
                std::memcpy(entries + size, entries, size * sizeof *entries);
                size *= 2;
            }
            return true;
        }
    }
    *walk = CodeWalk{code, len, index};
    return false;
}

// Codes longer than the main table share a subtable per prefix; canonical
// codes of one prefix come one after another.
void FillSubtables(const PngHuffTable* table, const uint16_t* counts, const uint16_t* sorted, unsigned maxLength,
                   unsigned longest, CodeWalk walk) {
    const unsigned bits = table->tableBits;
    const unsigned mainSize = 1u << bits;
    const unsigned subBits = longest - bits;
    PngHuffEntry* entries = table->entries;
    unsigned nextSub = mainSize;
    unsigned subStart = 0;
    unsigned lastPrefix = ~0u;
    unsigned code = walk.code;
    unsigned index = walk.index;
    for (unsigned len = walk.len; len <= maxLength; ++len, code <<= 1) {
        for (unsigned k = 0; k < counts[len]; ++k, ++code) {
            const unsigned rev = ReverseBits(code, len);
            const unsigned prefix = rev & (mainSize - 1);
            if (prefix != lastPrefix) {
                lastPrefix = prefix;
                subStart = nextSub;
                nextSub += 1u << subBits;
                for (unsigned i = 0; i < (1u << subBits); ++i) entries[subStart + i] = kNoCode;
                entries[prefix] = PngHuffMake(subStart, PNG_HUFF_LINK, subBits, bits - subBits);
            }
            const PngHuffEntry e = SymbolEntry(table->kind, sorted[index++], len - bits);
            for (unsigned i = rev >> bits; i < (1u << subBits); i += 1u << (len - bits)) entries[subStart + i] = e;
        }
    }
}

}  // namespace

void PngIdatStart(PngIdatReader* reader, const PngImage* image) {
    // As if a chunk had just been used up four bytes before the first IDAT:
    // the first read steps onto that chunk's data.
    reader->pos = image->firstData - 4;
    reader->end = image->fileData + image->fileSize;
    reader->left = 0;
    reader->exhausted = 0;
    reader->zeros = 0;
}

void PngIdatStartBytes(PngIdatReader* reader, const uint8_t* data, uint32_t size) {
    // One chunk's data, the whole block; its end is the end of the input.
    reader->pos = data;
    reader->end = data + size;
    reader->left = size;
    reader->exhausted = 0;
    reader->zeros = 0;
}

uint8_t PngIdatNextByte(PngIdatReader* r) {
    for (;;) {
        if (r->exhausted) {
            ++r->zeros;
            return 0;
        }
        if (r->left > 0) {
            --r->left;
            return *r->pos++;
        }
        // The current chunk is used up and pos is at its CRC: the next
        // chunk's data starts 12 bytes on. Only "IDAT" continues the stream,
        // the case of the fourth letter ignored.
        if (static_cast<size_t>(r->end - r->pos) <= 12) break;
        const uint8_t* type = r->pos + 8;
        if (type[0] != 'I' || type[1] != 'D' || type[2] != 'A' || (type[3] & ~0x20) != 'T') break;
        const uint32_t length = Load32BE(r->pos + 4);
        r->pos += 12;
        // A chunk whose data runs past the end of the file copy ends the input.
        if (length > static_cast<size_t>(r->end - r->pos)) break;
        r->left = length;  // a chunk of length 0 is stepped over
    }
    r->exhausted = 1;
    r->left = 0;
    ++r->zeros;
    return 0;
}

int PngBuildHuffmanTable(PngHuffTable* table, const uint8_t* lengths, const uint16_t* counts,
                         unsigned symbolCount, unsigned maxLength) {
    unsigned longest = 0;
    if (!CodeSpaceTaken(table->kind, counts, maxLength, &longest)) return 0;
    uint16_t sorted[288];
    SortSymbols(lengths, counts, symbolCount, maxLength, sorted);
    CodeWalk walk;
    if (!FillMainTable(table, counts, sorted, longest, &walk)) FillSubtables(table, counts, sorted, maxLength, longest, walk);
    return 1;
}

int PngInflateInto(PngIdatReader* in, uint8_t* out, size_t outSize, size_t* produced, PngInflateResult* result) {
    BitReader br{0, 0, in};
    WholeOutput whole{out, out, out + outSize};
    PngInflateResult why = InflateBlocks(br, whole);
    const size_t count = static_cast<size_t>(whole.o - out);
    if (why == PNG_INFLATE_OK) why = CheckTrailer(br, PngAdler32(out, count));
    *produced = 0;
    if (why == PNG_INFLATE_OK) {
        // Fast match copies may have written up to kCopySlack - 1 bytes past
        // the end of the data; those alone are cleared again. The rest of
        // the block is not touched: PngDecode's block comes cleared, and
        // clearing it here too would touch every page of it (gigabytes, for
        // a tiny file that declares a huge image).
        const size_t rest = static_cast<size_t>(whole.end - whole.o);
        std::memset(whole.o, 0, rest < kCopySlack ? rest : kCopySlack);
        *produced = count;
    }
    return Report(why, result);
}

int PngInflateStream(PngIdatReader* in, uint8_t* work, size_t workSize, uint64_t outSize, PngInflateSink sink,
                     void* context, uint64_t* produced, PngInflateResult* result) {
    BitReader br{0, 0, in};
    StreamOutput stream(work, workSize, outSize, sink, context);
    PngInflateResult why = InflateBlocks(br, stream);
    *produced = 0;
    if (why == PNG_INFLATE_OK && !stream.Send()) why = PNG_INFLATE_SINK;
    if (why == PNG_INFLATE_OK) why = CheckTrailer(br, stream.Adler());
    if (why == PNG_INFLATE_OK) *produced = stream.Produced();
    return Report(why, result);
}

int PngInflate(PngImage* image) {
    image->errorCode = PNG_ERR_BAD_DATA;
    PngIdatReader reader;
    PngIdatStart(&reader, image);
    size_t produced = 0;
    if (!PngInflateInto(&reader, image->pixelData, image->pixelDataSize, &produced)) return 0;
    image->errorCode = PNG_ERR_NONE;
    return 1;
}

int PngDecode(PngImage* image) {
    if (image->stage != PNG_STAGE_PARSED) {
        image->errorCode = PNG_ERR_WRONG_STAGE;
        return 0;
    }
    const uint64_t size = PngRawSize(image);
    if (size > 0xFFFFFFFFu) {
        image->errorCode = PNG_ERR_NO_MEMORY;
        return 0;
    }
    image->pixelDataSize = static_cast<uint32_t>(size);
    // Cleared: a stream that ends early must not leave stale heap bytes for
    // the row reconstruction to read.
    image->pixelData = static_cast<uint8_t*>(PngHeapAllocZeroed(static_cast<size_t>(size)));
    if (image->pixelData == nullptr) {
        image->errorCode = PNG_ERR_NO_MEMORY;
        return 0;
    }
    if (!PngInflate(image)) {
        PngHeapFree(image->pixelData);
        image->pixelData = nullptr;
        return 0;
    }
    image->stage = PNG_STAGE_DECODED;
    return 1;
}
