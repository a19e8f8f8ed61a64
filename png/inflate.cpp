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

// Reverses the low `length` bits of code (canonical codes are sent most
// significant bit first, the bit buffer holds them least significant first).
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

// Brings the buffer to 56 .. 63 valid bits (never 64: the word refill shifts
// by the count). Bits above `count` are either zero or the true bits of the
// next input byte, so OR-ing that byte in again is harmless.
inline void Refill(BitReader& br) {
    if (br.count >= 56) return;
    PngIdatReader& r = *br.in;
    if (r.left >= 8) {
        br.buf |= Load64LE(r.pos) << br.count;
        const unsigned take = (63 - br.count) >> 3;
        r.pos += take;
        r.left -= take;
        br.count |= 56;
        return;
    }
    while (br.count < 56) {
        br.buf |= static_cast<uint64_t>(PngIdatNextByte(&r)) << br.count;
        br.count += 8;
    }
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

// Decodes one symbol entry; needs 15 valid bits.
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

FixedTables BuildFixed() {
    FixedTables t;
    uint8_t lengths[288];
    uint16_t counts[16] = {};
    for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    for (uint8_t l : lengths) ++counts[l];
    PngHuffTable lit{PNG_HUFF_LITLEN, kPngLitlenBits, t.litlen};
    PngBuildHuffmanTable(&lit, lengths, counts, 288, 9);
    // Five raw bits, most significant first, are the canonical code of 32
    // symbols of length 5.
    uint8_t distLengths[32];
    uint16_t distCounts[16] = {};
    for (uint8_t& l : distLengths) l = 5;
    distCounts[5] = 32;
    PngHuffTable dist{PNG_HUFF_DIST, kPngDistBits, t.dist};
    PngBuildHuffmanTable(&dist, distLengths, distCounts, 32, 5);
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

// Reads HLIT, HDIST, HCLEN and the code lengths; builds both tables.
PngInflateResult ReadDynamicTables(BitReader& br, PngHuffEntry* litStore, PngHuffEntry* distStore) {
    Refill(br);
    const unsigned hlit = Take(br, 5) + 257;
    const unsigned hdist = Take(br, 5) + 1;
    const unsigned hclen = Take(br, 4) + 4;
    // Symbols 286, 287 and distances 30, 31 can never be used; zlib refuses
    // a block that sends lengths for them.
    if (hlit > 286 || hdist > 30) return PNG_INFLATE_TOO_MANY_CODES;
    uint8_t clLengths[19] = {};
    for (unsigned i = 0; i < hclen; ++i) {
        if (br.count < 3) Refill(br);
        clLengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(Take(br, 3));
    }
    uint16_t counts[16] = {};
    for (uint8_t l : clLengths) ++counts[l];
    counts[0] = 0;
    PngHuffEntry clStore[1u << kPngCodelenBits];
    PngHuffTable cl{PNG_HUFF_CODELEN, kPngCodelenBits, clStore};
    if (!PngBuildHuffmanTable(&cl, clLengths, counts, 19, 7)) return PNG_INFLATE_CODELEN_SET;

    uint8_t lengths[320];
    const unsigned total = hlit + hdist;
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

    uint16_t litCounts[16] = {};
    for (unsigned i = 0; i < hlit; ++i) ++litCounts[lengths[i]];
    litCounts[0] = 0;
    uint16_t distCounts[16] = {};
    for (unsigned i = 0; i < hdist; ++i) ++distCounts[lengths[hlit + i]];
    distCounts[0] = 0;
    PngHuffTable lit{PNG_HUFF_LITLEN, kPngLitlenBits, litStore};
    PngHuffTable dist{PNG_HUFF_DIST, kPngDistBits, distStore};
    if (!PngBuildHuffmanTable(&lit, lengths, litCounts, hlit, 15)) return PNG_INFLATE_LITLEN_SET;
    if (!PngBuildHuffmanTable(&dist, lengths + hlit, distCounts, hdist, 15)) return PNG_INFLATE_DIST_SET;
    return PNG_INFLATE_OK;
}

// The symbol loop of one Huffman block. Returns the new output position, or
// null on failure with *why set. The bit reader lives in locals here: the
// output stores could alias it otherwise and keep it in memory.
//
// kStream adds one test before each symbol: at or past limit the loop stops
// (*paused set, the symbol not yet consumed) so that the caller can make
// room. The whole-buffer loop is compiled without it.
template <bool kStream>
__attribute__((always_inline)) inline uint8_t* InflateBlockBody(BitReader& br, const PngHuffEntry* lit,
                                                                const PngHuffEntry* dist, uint8_t* const start,
                                                                uint8_t* o, uint8_t* const end,
                                                                uint8_t* const limit, bool* paused,
                                                                PngInflateResult* why) {
    uint64_t buf = br.buf;
    unsigned count = br.count;
    PngIdatReader* const in = br.in;
    const uint8_t* pos = in->pos;
    uint32_t left = in->left;
    uint8_t* result = nullptr;

    // At least 56 valid bits afterwards (see Refill).
    auto refill = [&]() {
        if (left >= 8) {
            buf |= Load64LE(pos) << count;
            const unsigned take = (63 - count) >> 3;
            pos += take;
            left -= take;
            count |= 56;
            return;
        }
        in->pos = pos;
        in->left = left;
        while (count < 56) {
            buf |= static_cast<uint64_t>(PngIdatNextByte(in)) << count;
            count += 8;
        }
        pos = in->pos;
        left = in->left;
    };
    // Looks up the entry at the front of the buffer, following a link.
    auto lookup = [&](const PngHuffEntry* table, unsigned bits) {
        PngHuffEntry e = table[buf & ((1u << bits) - 1)];
        if (e & PNG_HUFF_LINK) {
            buf >>= bits;
            count -= bits;
            e = table[(e >> 16) + (buf & ((1u << PngHuffCodeLength(e)) - 1))];
        }
        return e;
    };
    // Value plus extra bits of an entry whose code and extra bits were
    // just consumed from saved.
    auto withExtra = [](PngHuffEntry e, uint64_t saved) {
        return (e >> 16) + static_cast<size_t>((saved & ((uint64_t{1} << (e & 0xFF)) - 1)) >> PngHuffCodeLength(e));
    };

    // A main-table lookup needs 11 valid bits, a literal/length with its
    // extra bits 20 (a 15-bit code with 5), a distance 28 (15 and 13). The
    // next entry is looked up before the buffer is refilled (the refill only
    // adds bits above the valid ones), so the lookup does not wait for it,
    // and before the current match is copied. The refill at the top of the
    // loop is unconditional: a branch on the bit count mispredicts often,
    // while the one on the input left almost never does.
    refill();
    PngHuffEntry e = lit[buf & ((1u << kPngLitlenBits) - 1)];
    for (;;) {
        if (kStream && o >= limit) {
            *paused = true;
            result = o;
            break;
        }
        refill();
        if (e & PNG_HUFF_LINK) {
            buf >>= kPngLitlenBits;
            count -= kPngLitlenBits;
            e = lit[(e >> 16) + (buf & ((1u << PngHuffCodeLength(e)) - 1))];
        }
        uint64_t saved = buf;
        buf >>= e & 63;
        count -= e & 0xFF;
        if (e & PNG_HUFF_LITERAL) {
            if (o == end) {
                *why = PNG_INFLATE_OUTPUT_FULL;
                break;
            }
            *o++ = static_cast<uint8_t>(e >> 16);
            e = lit[buf & ((1u << kPngLitlenBits) - 1)];  // at least 41 bits left
            continue;
        }
        if (e & (PNG_HUFF_END | PNG_HUFF_ERROR)) {
            if (e & PNG_HUFF_END)
                result = o;
            else
                *why = (e >> 16) ? PNG_INFLATE_LITLEN_SYMBOL : PNG_INFLATE_LITLEN_CODE;
            break;
        }
        const size_t length = withExtra(e, saved);
        if (count < 28) refill();
        const PngHuffEntry d = lookup(dist, kPngDistBits);
        saved = buf;
        buf >>= d & 63;
        count -= d & 0xFF;
        if (d & PNG_HUFF_ERROR) {
            *why = (d >> 16) ? PNG_INFLATE_DIST_SYMBOL : PNG_INFLATE_DIST_CODE;
            break;
        }
        const size_t distance = withExtra(d, saved);
        if (count < 11) refill();
        e = lit[buf & ((1u << kPngLitlenBits) - 1)];

        const size_t room = static_cast<size_t>(end - o);
        if (length > room) {
            *why = PNG_INFLATE_MATCH_ROOM;
            break;
        }
        if (distance > static_cast<size_t>(o - start)) {
            *why = PNG_INFLATE_DISTANCE;
            break;
        }
        const uint8_t* src = o - distance;
        uint8_t* const stop = o + length;
        if (room >= length + kCopySlack) {
            // Whole words; may write up to kCopySlack - 1 bytes past stop,
            // which later output overwrites (or the end clears).
            if (distance >= 16) {
                std::memcpy(o, src, 16);
                std::memcpy(o + 16, src + 16, 16);
                o += 32;
                src += 32;
                while (o < stop) {
                    std::memcpy(o, src, 16);
                    o += 16;
                    src += 16;
                }
            } else if (distance >= 8) {
                std::memcpy(o, src, 8);
                std::memcpy(o + 8, src + 8, 8);
                o += 16;
                src += 16;
                while (o < stop) {
                    std::memcpy(o, src, 8);
                    o += 8;
                    src += 8;
                }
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
                // The first `distance` bytes of each word are right; the
                // next word starts where they end.
                do {
                    uint64_t v;
                    std::memcpy(&v, src, 8);
                    std::memcpy(o, &v, 8);
                    o += distance;
                    src += distance;
                } while (o < stop);
            }
            o = stop;
        } else {
            while (o < stop) *o++ = *src++;
        }
    }
    br.buf = buf;
    br.count = count;
    in->pos = pos;
    in->left = left;
    return result;
}

uint8_t* InflateBlockPlain(BitReader& br, const PngHuffEntry* lit, const PngHuffEntry* dist, uint8_t* start,
                           uint8_t* o, uint8_t* end, PngInflateResult* why) {
    return InflateBlockBody<false>(br, lit, dist, start, o, end, nullptr, nullptr, why);
}

uint8_t* StreamBlockPlain(BitReader& br, const PngHuffEntry* lit, const PngHuffEntry* dist, uint8_t* start,
                          uint8_t* o, uint8_t* end, uint8_t* limit, bool* paused, PngInflateResult* why) {
    return InflateBlockBody<true>(br, lit, dist, start, o, end, limit, paused, why);
}

#if defined(__x86_64__) || defined(__i386__)
// The same loops with BMI2's shifts and bit extraction, chosen once per
// process when the CPU has them.
__attribute__((target("bmi2"))) uint8_t* InflateBlockBmi2(BitReader& br, const PngHuffEntry* lit,
                                                          const PngHuffEntry* dist, uint8_t* start, uint8_t* o,
                                                          uint8_t* end, PngInflateResult* why) {
    return InflateBlockBody<false>(br, lit, dist, start, o, end, nullptr, nullptr, why);
}

__attribute__((target("bmi2"))) uint8_t* StreamBlockBmi2(BitReader& br, const PngHuffEntry* lit,
                                                         const PngHuffEntry* dist, uint8_t* start, uint8_t* o,
                                                         uint8_t* end, uint8_t* limit, bool* paused,
                                                         PngInflateResult* why) {
    return InflateBlockBody<true>(br, lit, dist, start, o, end, limit, paused, why);
}
#endif

uint8_t* InflateBlock(BitReader& br, const PngHuffEntry* lit, const PngHuffEntry* dist, uint8_t* start, uint8_t* o,
                      uint8_t* end, PngInflateResult* why) {
#if defined(__x86_64__) || defined(__i386__)
    static const bool bmi2 = PngCpu().bmi2;
    if (bmi2) return InflateBlockBmi2(br, lit, dist, start, o, end, why);
#endif
    return InflateBlockPlain(br, lit, dist, start, o, end, why);
}

uint8_t* StreamBlock(BitReader& br, const PngHuffEntry* lit, const PngHuffEntry* dist, uint8_t* start, uint8_t* o,
                     uint8_t* end, uint8_t* limit, bool* paused, PngInflateResult* why) {
#if defined(__x86_64__) || defined(__i386__)
    static const bool bmi2 = PngCpu().bmi2;
    if (bmi2) return StreamBlockBmi2(br, lit, dist, start, o, end, limit, paused, why);
#endif
    return StreamBlockPlain(br, lit, dist, start, o, end, limit, paused, why);
}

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
    // Over-subscribed sets are refused: their extra codes could never be read
    // and their canonical values would not fit the code space. Incomplete
    // ones are refused as zlib refuses them: always for the code-length
    // code, otherwise unless the set is empty or one code of one bit.
    int left = 1;
    unsigned longest = 0;
    for (unsigned len = 1; len <= maxLength; ++len) {
        left = left * 2 - counts[len];
        if (left < 0) return 0;
        if (counts[len] != 0) longest = len;
    }
    if (left > 0 && (table->kind == PNG_HUFF_CODELEN || longest > 1)) return 0;
    uint16_t offsets[17];
    offsets[1] = 0;
    for (unsigned len = 1; len <= maxLength; ++len) offsets[len + 1] = static_cast<uint16_t>(offsets[len] + counts[len]);
    uint16_t sorted[288];
    for (unsigned s = 0; s < symbolCount; ++s)
        if (lengths[s] != 0) sorted[offsets[lengths[s]]++] = static_cast<uint16_t>(s);

    const unsigned bits = table->tableBits;
    const unsigned mainSize = 1u << bits;
    PngHuffEntry* entries = table->entries;
    const PngHuffEntry none = PngHuffMake(0, PNG_HUFF_ERROR, 0, 0);

    // The main table grows with the code length: the entries for lengths
    // below L, copied to twice the size, are right for L bits; then every
    // code of length L sets its one slot. Slots no code reaches stay errors.
    entries[0] = entries[1] = none;
    unsigned size = 2;
    unsigned code = 0;  // canonical code, most significant bit first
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
            return 1;
        }
    }

    // Codes longer than the main table share a subtable per prefix;
    // canonical codes of one prefix come one after another.
    const unsigned subBits = longest - bits;
    unsigned nextSub = mainSize;
    unsigned subStart = 0;
    unsigned lastPrefix = ~0u;
    for (; len <= maxLength; ++len, code <<= 1) {
        for (unsigned k = 0; k < counts[len]; ++k, ++code) {
            const unsigned rev = ReverseBits(code, len);
            const unsigned prefix = rev & (mainSize - 1);
            if (prefix != lastPrefix) {
                lastPrefix = prefix;
                subStart = nextSub;
                nextSub += 1u << subBits;
                for (unsigned i = 0; i < (1u << subBits); ++i) entries[subStart + i] = none;
                entries[prefix] = PngHuffMake(subStart, PNG_HUFF_LINK, subBits, bits - subBits);
            }
            const PngHuffEntry e = SymbolEntry(table->kind, sorted[index++], len - bits);
            for (unsigned i = rev >> bits; i < (1u << subBits); i += 1u << (len - bits)) entries[subStart + i] = e;
        }
    }
    return 1;
}

int PngInflateInto(PngIdatReader* in, uint8_t* out, size_t outSize, size_t* produced, PngInflateResult* result) {
    BitReader br{0, 0, in};
    uint8_t* o = out;
    uint8_t* const end = out + outSize;
    PngHuffEntry litStore[kPngLitlenEntries];
    PngHuffEntry distStore[kPngDistEntries];

    PngInflateResult why = ReadZlibHeader(br);
    bool final = false;
    while (!final && why == PNG_INFLATE_OK) {
        Refill(br);
        final = Take(br, 1) != 0;
        const unsigned type = Take(br, 2);
        if (type == 0) {
            Drop(br, br.count & 7);
            Refill(br);
            const unsigned len = Take(br, 16);
            const unsigned nlen = Take(br, 16);
            if ((len ^ 0xFFFF) != nlen) {
                why = PNG_INFLATE_STORED_NLEN;
            } else if (len > static_cast<size_t>(end - o)) {
                why = PNG_INFLATE_STORED_ROOM;
            } else {
                CopyStored(br, o, len);
                o += len;
            }
        } else if (type == 1) {
            const FixedTables& f = Fixed();
            o = InflateBlock(br, f.litlen, f.dist, out, o, end, &why);
        } else if (type == 2) {
            why = ReadDynamicTables(br, litStore, distStore);
            if (why == PNG_INFLATE_OK) o = InflateBlock(br, litStore, distStore, out, o, end, &why);
        } else {
            why = PNG_INFLATE_BLOCK_TYPE;
        }
    }
    *produced = 0;
    uint32_t stored = 0;
    if (why == PNG_INFLATE_OK && !ReadZlibTrailer(br, &stored)) why = PNG_INFLATE_TRUNCATED;
    if (why == PNG_INFLATE_OK) {
        const size_t count = static_cast<size_t>(o - out);
        if (stored == PngAdler32(out, count)) {
            // Fast match copies may have written up to kCopySlack - 1 bytes
            // past the end of the data; those alone are cleared again. The
            // rest of the block is not touched: PngDecode's block comes
            // cleared, and clearing it here too would touch every page of
            // it (gigabytes, for a tiny file that declares a huge image).
            const size_t rest = static_cast<size_t>(end - o);
            std::memset(o, 0, rest < kCopySlack ? rest : kCopySlack);
            *produced = count;
        } else {
            why = PNG_INFLATE_ADLER;
        }
    }
    if (result != nullptr) *result = why;
    return why == PNG_INFLATE_OK;
}

int PngInflateStream(PngIdatReader* in, uint8_t* work, size_t workSize, uint64_t outSize, PngInflateSink sink,
                     void* context, uint64_t* produced, PngInflateResult* result) {
    BitReader br{0, 0, in};
    uint8_t* const workEnd = work + workSize;
    uint64_t base = 0;    // stream offset of work[0]
    uint8_t* o = work;    // next output byte
    uint8_t* sent = work;  // output before this has gone to the sink
    uint8_t* end = work;   // where outSize ends, or the end of the work buffer
    uint8_t* limit = work;  // the block loop stops here to make room
    uint32_t adler = 1;
    PngHuffEntry litStore[kPngLitlenEntries];
    PngHuffEntry distStore[kPngDistEntries];

    // While outSize lies beyond the buffer, the loop stops with room for one
    // more symbol (a match of 258 bytes and the fast copy's slack), so it
    // never meets the buffer's end; once outSize lies inside, the loop runs
    // against it and fails exactly where PngInflateInto would.
    auto setBounds = [&]() {
        const uint64_t left = outSize - base;
        if (left < workSize) {
            end = work + left;
            limit = workEnd;
        } else {
            end = workEnd;
            limit = workEnd - (258 + kCopySlack);
        }
    };
    // Hands the new output to the sink; 0 when the sink refuses it.
    auto send = [&]() {
        const size_t n = static_cast<size_t>(o - sent);
        if (n == 0) return 1;
        adler = AdlerCombine(adler, PngAdler32(sent, n), n);
        const uint8_t* piece = sent;
        sent = o;
        return sink(context, piece, n);
    };
    // Sends the output, then keeps only the last kPngInflateHistory bytes: no
    // distance reaches further back, and every distance check against the
    // buffer start holds from then on.
    auto makeRoom = [&]() {
        if (!send()) return 0;
        const size_t used = static_cast<size_t>(o - work);
        if (used > kPngInflateHistory) {
            std::memmove(work, o - kPngInflateHistory, kPngInflateHistory);
            base += used - kPngInflateHistory;
            o = sent = work + kPngInflateHistory;
            setBounds();
        }
        return 1;
    };

    setBounds();
    PngInflateResult why = ReadZlibHeader(br);
    bool final = false;
    while (!final && why == PNG_INFLATE_OK) {
        Refill(br);
        final = Take(br, 1) != 0;
        const unsigned type = Take(br, 2);
        if (type == 0) {
            Drop(br, br.count & 7);
            Refill(br);
            const unsigned len = Take(br, 16);
            const unsigned nlen = Take(br, 16);
            if ((len ^ 0xFFFF) != nlen) {
                why = PNG_INFLATE_STORED_NLEN;
            } else if (len > outSize - base - static_cast<size_t>(o - work)) {
                why = PNG_INFLATE_STORED_ROOM;
            } else {
                for (size_t left = len; left > 0;) {
                    if (o == workEnd && !makeRoom()) {
                        why = PNG_INFLATE_SINK;
                        break;
                    }
                    const size_t room = static_cast<size_t>(workEnd - o);
                    const size_t n = left < room ? left : room;
                    CopyStored(br, o, n);
                    o += n;
                    left -= n;
                }
            }
        } else if (type == 1 || type == 2) {
            const PngHuffEntry* lit = Fixed().litlen;
            const PngHuffEntry* dist = Fixed().dist;
            if (type == 2) {
                why = ReadDynamicTables(br, litStore, distStore);
                lit = litStore;
                dist = distStore;
            }
            while (why == PNG_INFLATE_OK) {
                bool paused = false;
                uint8_t* const next = StreamBlock(br, lit, dist, work, o, end, limit, &paused, &why);
                if (next == nullptr) break;
                o = next;
                if (!paused) break;
                if (!makeRoom()) why = PNG_INFLATE_SINK;
            }
        } else {
            why = PNG_INFLATE_BLOCK_TYPE;
        }
    }
    *produced = 0;
    if (why == PNG_INFLATE_OK && !send()) why = PNG_INFLATE_SINK;
    uint32_t stored = 0;
    if (why == PNG_INFLATE_OK && !ReadZlibTrailer(br, &stored)) why = PNG_INFLATE_TRUNCATED;
    if (why == PNG_INFLATE_OK) {
        if (stored == adler)
            *produced = base + static_cast<size_t>(o - work);
        else
            why = PNG_INFLATE_ADLER;
    }
    if (result != nullptr) *result = why;
    return why == PNG_INFLATE_OK;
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
