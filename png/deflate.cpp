// The deflate compressor: chains of four-byte hashes over the whole input (it
// is all in memory, so positions never slide) beside a table for three-byte
// matches, greedy or lazy parsing into a buffer of literals and matches, a
// block ended where its statistics change (an entropy estimate after each
// chunk of items), and for each block the cheapest of the three block kinds,
// with length-limited Huffman codes built from its counts.
#include "png/deflate.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "png/deflate_tables.h"
#include "png/png_internal.h"

namespace {

using deflate_tables::kCodeLengthOrder;
using deflate_tables::kDistBase;
using deflate_tables::kDistExtra;
using deflate_tables::kLengthBase;
using deflate_tables::kLengthExtra;

constexpr unsigned kLitlenSymbols = 286;  // 286 and 287 are never sent
constexpr unsigned kDistSymbols = 30;
constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kMinMatch = 3;
constexpr unsigned kMaxMatch = 258;
constexpr size_t kWindow = 32768;
constexpr size_t kMaxStored = 65535;

// The length symbol (0 .. 28, add 257) of every match length 3 .. 258.
struct LengthSymbols {
    uint8_t s[256];
};
constexpr LengthSymbols MakeLengthSymbols() {
    LengthSymbols t{};
    for (unsigned sym = 0; sym < 29; ++sym) {
        const unsigned last = sym == 28 ? 258 : (sym == 27 ? 257 : kLengthBase[sym + 1] - 1);
        for (unsigned len = kLengthBase[sym]; len <= last; ++len) t.s[len - 3] = static_cast<uint8_t>(sym);
    }
    return t;
}
constexpr LengthSymbols kLengthSymbol = MakeLengthSymbols();

// The distance symbol of d (1 .. 32768): two symbols for every power of two
// of d - 1 from 4 on, told apart by the bit below the top one.
inline unsigned DistSymbol(unsigned d) {
    const unsigned x = d - 1;
    if (x < 4) return x;
    const unsigned top = 31u - static_cast<unsigned>(__builtin_clz(x));
    return 2 * top + ((x >> (top - 1)) & 1u);
}

inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The length of the common prefix of a and b, at most max bytes. Eight bytes
// a step where the order of a word's bytes is known.
inline unsigned MatchLength(const uint8_t* a, const uint8_t* b, unsigned max) {
    unsigned n = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    while (n + 8 <= max) {
        uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        const uint64_t diff = x ^ y;
        if (diff != 0) return n + static_cast<unsigned>(__builtin_ctzll(diff)) / 8;
        n += 8;
    }
#endif
    while (n < max && a[n] == b[n]) ++n;
    return n;
}

// --- Huffman codes ----------------------------------------------------------

// Code lengths for count symbols of the given frequencies, none above limit,
// forming a complete code (Kraft sum exactly 1) whenever two or more symbols
// are used; with one symbol used it gets length 1 and a second symbol is
// given length 1 too, as inflaters refuse an incomplete literal/length code.
// Unused symbols get 0 (and with none used, symbols 0 and 1 get 1).
void BuildLengths(const uint32_t* freq, unsigned count, unsigned limit, uint8_t* lengths) {
    uint32_t order[kLitlenSymbols];  // used symbols, least frequent first
    unsigned used = 0;
    for (unsigned s = 0; s < count; ++s) {
        lengths[s] = 0;
        if (freq[s] != 0) order[used++] = s;
    }
    if (used < 2) {
        const unsigned a = used == 1 ? order[0] : 0;
        lengths[a] = 1;
        lengths[a == 0 ? 1 : 0] = 1;
        return;
    }
    std::sort(order, order + used, [freq](uint32_t a, uint32_t b) { return freq[a] != freq[b] ? freq[a] < freq[b] : a < b; });

    // Huffman's merge with two queues: the sorted leaves and the internal
    // nodes, which come out in order of weight as they are made.
    uint32_t nodeWeight[kLitlenSymbols];
    uint16_t leafParent[kLitlenSymbols], nodeParent[kLitlenSymbols];
    unsigned leaf = 0, node = 0;
    for (unsigned made = 0; made + 1 < used; ++made) {
        uint32_t weight = 0;
        for (int pick = 0; pick < 2; ++pick) {
            if (leaf < used && (node >= made || freq[order[leaf]] <= nodeWeight[node])) {
                weight += freq[order[leaf]];
                leafParent[leaf++] = static_cast<uint16_t>(made);
            } else {
                weight += nodeWeight[node];
                nodeParent[node++] = static_cast<uint16_t>(made);
            }
        }
        nodeWeight[made] = weight;
    }
    // Depths: the root is the last node made, and parents come after children.
    uint16_t depth[kLitlenSymbols];  // up to 285 for skewed counts
    const unsigned root = used - 2;
    depth[root] = 0;
    for (unsigned n = root; n-- > 0;) depth[n] = static_cast<uint16_t>(depth[nodeParent[n]] + 1);
    unsigned perLength[64] = {};
    for (unsigned i = 0; i < used; ++i) {
        const unsigned d = depth[leafParent[i]] + 1u;
        ++perLength[d > limit ? limit : d];
    }
    // Codes cut to limit over-fill the code space: lengthen the longest codes
    // below limit, one at a time, until it fits (some code is that short, as
    // every used symbol at limit would fit); then fill what is left by
    // shortening the longest (each step adds the least there is, so the sum
    // ends exact).
    uint64_t kraft = 0;
    const uint64_t full = uint64_t{1} << limit;
    for (unsigned l = 1; l <= limit; ++l) kraft += uint64_t{perLength[l]} << (limit - l);
    while (kraft > full) {
        unsigned l = limit - 1;
        while (perLength[l] == 0) --l;
        --perLength[l];
        ++perLength[l + 1];
        kraft -= uint64_t{1} << (limit - l - 1);
    }
    while (kraft < full) {
        unsigned l = limit;
        while (perLength[l] == 0) --l;
        --perLength[l];
        ++perLength[l - 1];
        kraft += uint64_t{1} << (limit - l);
    }
    // The least frequent symbols take the longest codes.
    unsigned i = 0;
    for (unsigned l = limit; l >= 1; --l)
        for (unsigned k = 0; k < perLength[l]; ++k) lengths[order[i++]] = static_cast<uint8_t>(l);
}

// Canonical codes for lengths, bit-reversed for the LSB-first bit writer.
void BuildCodes(const uint8_t* lengths, unsigned count, uint16_t* codes) {
    unsigned perLength[16] = {};
    for (unsigned s = 0; s < count; ++s) ++perLength[lengths[s]];
    perLength[0] = 0;
    unsigned next[16] = {};
    unsigned code = 0;
    for (unsigned l = 1; l < 16; ++l) next[l] = code = (code + perLength[l - 1]) << 1;
    for (unsigned s = 0; s < count; ++s) {
        const unsigned l = lengths[s];
        if (l == 0) {
            codes[s] = 0;
            continue;
        }
        unsigned c = next[l]++, r = 0;
        for (unsigned b = 0; b < l; ++b, c >>= 1) r = (r << 1) | (c & 1u);
        codes[s] = static_cast<uint16_t>(r);
    }
}

struct FixedCodes {
    uint8_t litLen[288];
    uint16_t litCode[288];
    uint8_t distLen[30];
    uint16_t distCode[30];
};
FixedCodes MakeFixed() {
    FixedCodes f{};
    for (unsigned s = 0; s < 288; ++s) f.litLen[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    for (unsigned s = 0; s < 30; ++s) f.distLen[s] = 5;
    BuildCodes(f.litLen, 288, f.litCode);
    BuildCodes(f.distLen, 30, f.distCode);
    return f;
}
const FixedCodes& Fixed() {
    static const FixedCodes f = MakeFixed();
    return f;
}

// --- Output -------------------------------------------------------------------

class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>* out) : m_out(out), m_pos(out->size()) {}

    // Room for at least bytes more (whole words are stored at a time).
    void Reserve(size_t bytes) {
        if (m_out->size() < m_pos + bytes + 16) m_out->resize(std::max(m_out->size() * 2, m_pos + bytes + 16));
        m_p = m_out->data() + m_pos;
    }
    // bits (count <= 32 of them) after those already written.
    void Put(uint32_t bits, unsigned count) {
        m_buf |= static_cast<uint64_t>(bits) << m_count;
        m_count += count;
        if (m_count >= 32) {
            // One store of the word where its byte order is the stream's.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            const uint32_t low = static_cast<uint32_t>(m_buf);
            std::memcpy(m_p, &low, 4);
#else
            m_p[0] = static_cast<uint8_t>(m_buf);
            m_p[1] = static_cast<uint8_t>(m_buf >> 8);
            m_p[2] = static_cast<uint8_t>(m_buf >> 16);
            m_p[3] = static_cast<uint8_t>(m_buf >> 24);
#endif
            m_p += 4;
            m_pos += 4;
            m_buf >>= 32;
            m_count -= 32;
        }
    }
    // Zero bits up to the next byte boundary, and every whole byte out.
    void Align() {
        Put(0, (8 - (m_count & 7)) & 7);
        while (m_count > 0) {
            *m_p++ = static_cast<uint8_t>(m_buf);
            ++m_pos;
            m_buf >>= 8;
            m_count -= 8;
        }
    }
    void Bytes(const uint8_t* data, size_t count) {
        if (count == 0) return;  // data may be null then
        std::memcpy(m_p, data, count);
        m_p += count;
        m_pos += count;
    }
    unsigned Pending() const { return m_count; }
    // Ends the stream: the last byte out, the vector cut to what was written.
    void Finish() {
        Align();
        m_out->resize(m_pos);
    }

private:
    std::vector<uint8_t>* m_out;
    size_t m_pos;
    uint8_t* m_p = nullptr;
    uint64_t m_buf = 0;
    unsigned m_count = 0;
};

// --- Blocks ------------------------------------------------------------------

// A literal is its byte (below 256); a match is length | distance << 9.
using Item = uint32_t;
constexpr Item MakeMatch(unsigned length, unsigned distance) { return length | (distance << 9); }

struct BlockCounts {
    uint32_t lit[kLitlenSymbols];
    uint32_t dist[kDistSymbols];
    uint64_t extraBits;  // of every length and distance
};

// A dynamic block's header: the code lengths as code-length symbols.
struct DynamicHeader {
    uint8_t litLen[kLitlenSymbols];
    uint8_t distLen[kDistSymbols];
    uint16_t litCode[kLitlenSymbols];
    uint16_t distCode[kDistSymbols];
    unsigned hlit, hdist, hclen;
    uint8_t clLen[19];
    uint16_t clCode[19];
    uint8_t runs[kLitlenSymbols + kDistSymbols];   // code-length symbols
    uint8_t extra[kLitlenSymbols + kDistSymbols];  // their extra values
    unsigned runCount;
    uint64_t bits;  // the header's bits, after the three of the block header
};

void BuildDynamic(const BlockCounts& c, DynamicHeader* h) {
    BuildLengths(c.lit, kLitlenSymbols, 15, h->litLen);
    BuildLengths(c.dist, kDistSymbols, 15, h->distLen);
    BuildCodes(h->litLen, kLitlenSymbols, h->litCode);
    BuildCodes(h->distLen, kDistSymbols, h->distCode);
    h->hlit = kLitlenSymbols;
    while (h->hlit > 257 && h->litLen[h->hlit - 1] == 0) --h->hlit;
    h->hdist = kDistSymbols;
    while (h->hdist > 1 && h->distLen[h->hdist - 1] == 0) --h->hdist;

    // Both length lists as one, in runs: 16 repeats the previous length 3 .. 6
    // times, 17 and 18 give 3 .. 10 and 11 .. 138 zeros.
    uint8_t all[kLitlenSymbols + kDistSymbols];
    std::memcpy(all, h->litLen, h->hlit);
    std::memcpy(all + h->hlit, h->distLen, h->hdist);
    const unsigned total = h->hlit + h->hdist;
    unsigned n = 0;
    uint32_t clFreq[19] = {};
    auto emit = [&](unsigned symbol, unsigned extra) {
        h->runs[n] = static_cast<uint8_t>(symbol);
        h->extra[n++] = static_cast<uint8_t>(extra);
        ++clFreq[symbol];
    };
    for (unsigned i = 0; i < total;) {
        const uint8_t l = all[i];
        unsigned run = 1;
        while (i + run < total && all[i + run] == l) ++run;
        i += run;
        if (l == 0) {
            for (; run >= 11; run -= std::min(run, 138u)) emit(18, std::min(run, 138u) - 11);
            if (run >= 3) {
                emit(17, run - 3);
                run = 0;
            }
        } else {
            emit(l, 0);
            --run;
            for (; run >= 3; run -= std::min(run, 6u)) emit(16, std::min(run, 6u) - 3);
        }
        for (; run > 0; --run) emit(l, 0);
    }
    h->runCount = n;
    BuildLengths(clFreq, 19, 7, h->clLen);
    BuildCodes(h->clLen, 19, h->clCode);
    h->hclen = 19;
    while (h->hclen > 4 && h->clLen[kCodeLengthOrder[h->hclen - 1]] == 0) --h->hclen;
    uint64_t bits = 5 + 5 + 4 + 3 * h->hclen;
    for (unsigned s = 0; s < 19; ++s) bits += uint64_t{clFreq[s]} * h->clLen[s];
    bits += 2 * uint64_t{clFreq[16]} + 3 * uint64_t{clFreq[17]} + 7 * uint64_t{clFreq[18]};
    h->bits = bits;
}

uint64_t DataBits(const BlockCounts& c, const uint8_t* litLen, const uint8_t* distLen) {
    uint64_t bits = c.extraBits;
    for (unsigned s = 0; s < kLitlenSymbols; ++s) bits += uint64_t{c.lit[s]} * litLen[s];
    for (unsigned s = 0; s < kDistSymbols; ++s) bits += uint64_t{c.dist[s]} * distLen[s];
    return bits;
}

// The bits of bytes stored from a bit position of pending bits: per piece of
// up to 65535 bytes a block header, the padding to a byte, LEN and NLEN.
uint64_t StoredBits(size_t bytes, unsigned pending) {
    const size_t pieces = bytes == 0 ? 1 : (bytes + kMaxStored - 1) / kMaxStored;
    const unsigned firstPad = (8 - ((pending + 3) & 7)) & 7;
    return uint64_t{firstPad} + 3 + 32 + uint64_t{pieces - 1} * (3 + 5 + 32) + 8 * uint64_t{bytes};
}

void WriteItems(BitWriter& w, const Item* items, size_t count, const uint8_t* litLen, const uint16_t* litCode,
                const uint8_t* distLen, const uint16_t* distCode) {
    for (size_t i = 0; i < count; ++i) {
        const Item it = items[i];
        if (it < 256) {
            w.Put(litCode[it], litLen[it]);
            continue;
        }
        const unsigned len = it & 511, dist = it >> 9;
        const unsigned ls = kLengthSymbol.s[len - 3];
        const unsigned sym = 257 + ls;
        w.Put(litCode[sym] | ((len - kLengthBase[ls]) << litLen[sym]), litLen[sym] + kLengthExtra[ls]);
        const unsigned ds = DistSymbol(dist);
        w.Put(distCode[ds] | ((dist - kDistBase[ds]) << distLen[ds]), distLen[ds] + kDistExtra[ds]);
    }
    w.Put(litCode[kEndOfBlock], litLen[kEndOfBlock]);
}

// Writes input[0 .. bytes) as stored blocks, the last one final when final.
void WriteStored(BitWriter& w, const uint8_t* input, size_t bytes, bool final) {
    size_t at = 0;
    do {
        const size_t piece = std::min(bytes - at, kMaxStored);
        const bool last = at + piece == bytes;
        w.Put((final && last) ? 1u : 0u, 3);
        w.Align();
        w.Put(static_cast<uint32_t>(piece) | (static_cast<uint32_t>(piece ^ 0xFFFF) << 16), 32);
        w.Align();
        w.Bytes(input + at, piece);
        at += piece;
    } while (at < bytes);
}

// --- Match finding and parsing -------------------------------------------

struct LevelParams {
    bool lazy;
    unsigned chain;     // hash chain steps at most
    unsigned good;      // with a pending match this long, a quarter of the steps
    unsigned lazyStop;  // a pending match this long is taken without a look further
    unsigned nice;      // a match this long ends the search
    unsigned insertMax; // matches longer than this leave their inner positions out of the chains (greedy)
    bool split;         // blocks end where the data changes (else every kBlockItems)
};
// Index: level 1 .. 9. The default, 6, is where the size stops paying for
// the time on map tiles: deeper chains win a few tenths of a percent each.
constexpr LevelParams kLevels[10] = {
    {false, 0, 0, 0, 0, 0, false},
    {false, 1, 0, 0, 0, 0, false},        // 1: one probe of a table of four-byte hashes, no chains
    {false, 6, 0, 0, 32, 16, true},       // 2
    {false, 12, 0, 0, 64, 32, true},      // 3
    {true, 6, 4, 8, 32, 0, true},         // 4
    {true, 8, 8, 16, 32, 0, true},        // 5
    {true, 10, 8, 16, 32, 0, true},       // 6
    {true, 32, 16, 64, 128, 0, true},     // 7
    {true, 192, 32, 258, 258, 0, true},   // 8
    {true, 4096, 258, 258, 258, 0, true}  // 9
};

constexpr unsigned kHashBits = 16;
constexpr unsigned kHash3Bits = 14;
constexpr size_t kBlockItems = 1u << 15;
constexpr size_t kChunkItems = 1u << 11;  // a block may end after each chunk of this many items
constexpr unsigned kFarThree = 4096;  // a 3-byte match further back than this rarely pays

class Compressor {
public:
    Compressor(const uint8_t* data, size_t size, int level, BitWriter* w)
        : m_in(data), m_size(size), m_p(kLevels[level]), m_w(w), m_head(size_t{1} << kHashBits, -1),
          m_head3(kLevels[level].chain == 1 ? 0 : size_t{1} << kHash3Bits, -1),
          m_prev(new int32_t[std::max<size_t>(1, std::min(size, kWindow))]), m_items(new Item[kBlockItems + 2]) {
        Reset();
    }

    void Run() {
        if (m_p.lazy)
            Lazy();
        else if (m_p.chain == 1)
            Fastest();
        else
            Greedy();
        Flush(true);
    }

private:
    // The chains link positions whose four bytes hash alike, so that a step
    // rarely lands on a mere three-byte match; those are found through a
    // table of the last position of each three-byte hash instead.
    static uint32_t Hash4(uint32_t word) { return (word * 0x9E3779B1u) >> (32 - kHashBits); }
    static uint32_t Hash3(uint32_t word) { return ((word & 0xFFFFFFu) * 0x9E3779B1u) >> (32 - kHash3Bits); }
    // Puts p at the head of its chain; returns the position that was there,
    // and in *three the last position of its three-byte hash (p + 4 <= size).
    int32_t Insert(size_t p, int32_t* three) {
        const uint32_t word = Load32(m_in + p);
        const uint32_t h = Hash4(word);
        const int32_t before = m_head[h];
        m_prev[p & (kWindow - 1)] = before;
        m_head[h] = static_cast<int32_t>(p);
        int32_t& slot = m_head3[Hash3(word)];
        *three = slot;
        slot = static_cast<int32_t>(p);
        return before;
    }
    void Insert(size_t p) {
        int32_t three;
        Insert(p, &three);
    }
    bool Hashable(size_t p) const { return p + 4 <= m_size; }

    // The longest match at p longer than best: the three-byte candidate
    // first, then the chain from cand; 0 when there is none. Chains only go
    // back: a step that does not ends it.
    unsigned Find(size_t p, int32_t cand, int32_t three, unsigned best, unsigned chain, unsigned* distance) const {
        const unsigned max = static_cast<unsigned>(std::min<size_t>(kMaxMatch, m_size - p));
        if (best >= max) return 0;
        const size_t lowest = p > kWindow ? p - kWindow : 0;
        unsigned found = 0;
        const uint8_t* const here = m_in + p;
        if (best < kMinMatch && three >= 0 && p - static_cast<size_t>(three) <= kFarThree) {
            const uint8_t* there = m_in + three;
            if (there[0] == here[0] && there[1] == here[1] && there[2] == here[2]) {
                const unsigned len = MatchLength(here, there, max);
                best = found = len;
                *distance = static_cast<unsigned>(p - static_cast<size_t>(three));
                if (len >= m_p.nice || len >= max) return found;
            }
        }
        const uint32_t head = Load32(here);
        while (cand >= 0 && static_cast<size_t>(cand) >= lowest && chain-- > 0) {
            const uint8_t* there = m_in + cand;
            if (there[best] == here[best] && Load32(there) == head) {
                const unsigned len = MatchLength(here, there, max);
                if (len > best) {
                    best = found = len;
                    *distance = static_cast<unsigned>(p - static_cast<size_t>(cand));
                    if (len >= m_p.nice || len >= max) break;
                }
            }
            const int32_t next = m_prev[static_cast<size_t>(cand) & (kWindow - 1)];
            if (next >= cand) break;
            cand = next;
        }
        return found;
    }

    // One candidate per position: the last position whose four bytes had the
    // same hash, taken when its four bytes are the same. Positions inside a
    // match are not remembered.
    void Fastest() {
        size_t p = 0;
        while (p + 4 <= m_size) {
            const uint32_t word = Load32(m_in + p);
            const uint32_t h = (word * 0x9E3779B1u) >> (32 - kHashBits);
            const int32_t cand = m_head[h];
            m_head[h] = static_cast<int32_t>(p);
            if (cand >= 0 && p - static_cast<size_t>(cand) <= kWindow && Load32(m_in + cand) == word) {
                const unsigned max = static_cast<unsigned>(std::min<size_t>(kMaxMatch, m_size - p));
                const unsigned len = 4 + MatchLength(m_in + p + 4, m_in + cand + 4, max - 4);
                Match(len, static_cast<unsigned>(p - static_cast<size_t>(cand)));
                p += len;
            } else {
                Literal(p++);
            }
        }
        while (p < m_size) Literal(p++);
    }

    void Greedy() {
        size_t p = 0;
        while (Hashable(p)) {
            int32_t three;
            const int32_t cand = Insert(p, &three);
            unsigned dist = 0;
            const unsigned len = Find(p, cand, three, kMinMatch - 1, m_p.chain, &dist);
            if (len >= kMinMatch) {
                Match(len, dist);
                const size_t end = p + len;
                if (len <= m_p.insertMax)
                    for (++p; p < end && Hashable(p); ++p) Insert(p);
                p = end;
            } else {
                Literal(p++);
            }
        }
        while (p < m_size) Literal(p++);
    }

    // At each position the match there is held back while the next
    // position's is looked at; the longer one wins.
    void Lazy() {
        size_t p = 0;
        bool pending = false;  // position p - 1 is not yet emitted
        unsigned pendLen = 0, pendDist = 0;
        while (p < m_size) {
            unsigned len = 0, dist = 0;
            if (Hashable(p)) {
                int32_t three;
                const int32_t cand = Insert(p, &three);
                if (!pending || pendLen < m_p.lazyStop) {
                    const unsigned chain = pendLen >= m_p.good ? m_p.chain / 4 + 1 : m_p.chain;
                    len = Find(p, cand, three, std::max(pendLen, kMinMatch - 1), chain, &dist);
                }
            }
            if (pending && pendLen >= kMinMatch && len <= pendLen) {
                Match(pendLen, pendDist);
                const size_t end = p - 1 + pendLen;
                for (++p; p < end && Hashable(p); ++p) Insert(p);
                p = end;
                pending = false;
                pendLen = 0;
            } else {
                if (pending) Literal(p - 1);
                pending = true;
                pendLen = len;
                pendDist = dist;
                ++p;
            }
        }
        if (pending) Literal(p - 1);
    }

    void Literal(size_t p) {
        const uint8_t b = m_in[p];
        m_items[m_count++] = b;
        ++m_chunk.lit[b];
        ++m_covered;
        if (m_count - m_chunkStart >= kChunkItems) EndChunk();
    }
    void Match(unsigned len, unsigned dist) {
        m_items[m_count++] = MakeMatch(len, dist);
        const unsigned ls = kLengthSymbol.s[len - 3];
        ++m_chunk.lit[257 + ls];
        const unsigned ds = DistSymbol(dist);
        ++m_chunk.dist[ds];
        m_chunk.extraBits += kLengthExtra[ls] + kDistExtra[ds];
        m_covered += len;
        if (m_count - m_chunkStart >= kChunkItems) EndChunk();
    }

    static void Add(BlockCounts* to, const BlockCounts& from) {
        for (unsigned i = 0; i < kLitlenSymbols; ++i) to->lit[i] += from.lit[i];
        for (unsigned i = 0; i < kDistSymbols; ++i) to->dist[i] += from.dist[i];
        to->extraBits += from.extraBits;
    }
    // About the bits of a dynamic block of these counts: each symbol at its
    // entropy, its extra bits, and a header of some bits a symbol used. Cheap
    // enough to ask after every chunk; the block written is costed exactly.
    // log2(n) for n >= 1 in 1/65536ths, to about 0.01: the exponent, and a
    // quadratic through the mantissa, in integers so that every build
    // chooses the same blocks.
    static int64_t Log2Fixed(uint32_t n) {
        const int e = 31 - __builtin_clz(n);
        const int64_t m = e >= 16 ? (n >> (e - 16)) & 0xFFFF : (n << (16 - e)) & 0xFFFF;  // 0 .. 1 in 1/65536ths
        // f * (1.3466 - 0.3466 f), with 1.3466 = 88251 / 65536 and 0.3466 = 22715 / 65536.
        return (int64_t{e} << 16) + ((m * (88251 - ((22715 * m) >> 16))) >> 16);
    }
    // About the bits of a dynamic block of these counts (in 1/65536ths): each
    // symbol at its entropy, its extra bits, and a header of some bits a
    // symbol used. Cheap enough to ask after every chunk; the block written
    // is costed exactly.
    static int64_t Estimate(const BlockCounts& c) {
        int64_t bits = static_cast<int64_t>(c.extraBits + 3 + 14) << 16;
        auto table = [&bits](const uint32_t* n, unsigned count) {
            uint64_t total = 0;
            unsigned used = 0;
            int64_t sum = 0;
            for (unsigned i = 0; i < count; ++i) {
                if (n[i] == 0) continue;
                total += n[i];
                ++used;
                sum += n[i] * Log2Fixed(n[i]);
            }
            if (total == 0) return;
            bits += static_cast<int64_t>(total) * Log2Fixed(static_cast<uint32_t>(total)) - sum + (int64_t{3} << 16) * used;
        };
        table(c.lit, kLitlenSymbols);
        table(c.dist, kDistSymbols);
        return bits;
    }

    // A chunk of items is gathered: it joins the block unless the two cost
    // less apart, as when the data changes its nature (a sea beside a town).
    void EndChunk() {
        BlockCounts merged = m_counts;
        Add(&merged, m_chunk);
        if (m_p.split && m_chunkStart > 0 && Estimate(m_counts) + Estimate(m_chunk) < Estimate(merged)) {
            WriteBlock(m_chunkStart, m_counts, m_chunkCovered - m_blockStart, false);
            std::memmove(m_items.get(), m_items.get() + m_chunkStart, (m_count - m_chunkStart) * sizeof(Item));
            m_count -= m_chunkStart;
            m_blockStart = m_chunkCovered;
            m_counts = m_chunk;
            m_counts.lit[kEndOfBlock] = 1;
        } else {
            m_counts = merged;
        }
        std::memset(&m_chunk, 0, sizeof m_chunk);
        m_chunkStart = m_count;
        m_chunkCovered = m_covered;
        if (m_count + kChunkItems > kBlockItems) Flush(false);
    }

    // The items so far as one block of the cheapest kind.
    void Flush(bool final) {
        Add(&m_counts, m_chunk);
        WriteBlock(m_count, m_counts, m_covered - m_blockStart, final);
        Reset();
    }
    // A new block begins at the input gathered so far.
    void Reset() {
        std::memset(&m_counts, 0, sizeof m_counts);
        std::memset(&m_chunk, 0, sizeof m_chunk);
        m_counts.lit[kEndOfBlock] = 1;
        m_count = 0;
        m_chunkStart = 0;
        m_blockStart = m_chunkCovered = m_covered;
    }

    // The first count items, of these counts and standing for so many input
    // bytes from m_blockStart, as one block of the cheapest kind.
    void WriteBlock(size_t count, const BlockCounts& counts, size_t bytes, bool final) {
        BuildDynamic(counts, &m_dyn);
        const FixedCodes& f = Fixed();
        const uint64_t dynamicBits = 3 + m_dyn.bits + DataBits(counts, m_dyn.litLen, m_dyn.distLen);
        const uint64_t fixedBits = 3 + DataBits(counts, f.litLen, f.distLen);
        const uint64_t storedBits = StoredBits(bytes, m_w->Pending());
        const uint64_t best = std::min(std::min(dynamicBits, fixedBits), storedBits);
        m_w->Reserve(static_cast<size_t>(best / 8) + 64);
        if (storedBits == best) {
            WriteStored(*m_w, m_in + m_blockStart, bytes, final);
        } else if (fixedBits == best) {
            m_w->Put(final ? 3u : 2u, 3);
            WriteItems(*m_w, m_items.get(), count, f.litLen, f.litCode, f.distLen, f.distCode);
        } else {
            m_w->Put(final ? 5u : 4u, 3);
            const DynamicHeader& h = m_dyn;
            m_w->Put((h.hlit - 257) | ((h.hdist - 1) << 5) | ((h.hclen - 4) << 10), 14);
            for (unsigned i = 0; i < h.hclen; ++i) m_w->Put(h.clLen[kCodeLengthOrder[i]], 3);
            for (unsigned i = 0; i < h.runCount; ++i) {
                const unsigned s = h.runs[i];
                m_w->Put(h.clCode[s], h.clLen[s]);
                if (s >= 16) m_w->Put(h.extra[i], s == 16 ? 2 : s == 17 ? 3 : 7);
            }
            WriteItems(*m_w, m_items.get(), count, h.litLen, h.litCode, h.distLen, h.distCode);
        }
    }

    const uint8_t* m_in;
    size_t m_size;
    LevelParams m_p;
    BitWriter* m_w;
    std::vector<int32_t> m_head;
    std::vector<int32_t> m_head3;
    // Written before they are read (a chain reaches only inserted positions),
    // so left uninitialised.
    std::unique_ptr<int32_t[]> m_prev;
    std::unique_ptr<Item[]> m_items;
    size_t m_count = 0;
    size_t m_covered = 0;     // input bytes the items so far stand for
    size_t m_blockStart = 0;  // of the block being gathered
    size_t m_chunkStart = 0;    // the item that begins its last chunk
    size_t m_chunkCovered = 0;  // the input byte where that chunk begins
    BlockCounts m_counts;       // of the block before its last chunk
    BlockCounts m_chunk;
    DynamicHeader m_dyn;
};

void Put32BE(uint32_t v, std::vector<uint8_t>* out) {
    for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<uint8_t>(v >> s));
}
void Put32LE(uint32_t v, std::vector<uint8_t>* out) {
    for (int s = 0; s < 32; s += 8) out->push_back(static_cast<uint8_t>(v >> s));
}

}  // namespace

std::vector<uint8_t> DeflateCompress(const uint8_t* data, size_t size, int level, DeflateWrap wrap) {
    level = std::min(std::max(level, kDeflateStoredOnly), kDeflateThorough);
    std::vector<uint8_t> out;
    if (wrap == DeflateWrap::kZlib) {
        // CMF: deflate, 32 KB window. FLG: the level's class in its top two
        // bits, then what makes CMF * 256 + FLG a multiple of 31.
        const unsigned cmf = 0x78;
        const unsigned flevel = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
        unsigned flg = flevel << 6;
        flg += 31 - (cmf * 256 + flg) % 31;
        out.push_back(static_cast<uint8_t>(cmf));
        out.push_back(static_cast<uint8_t>(flg));
    } else if (wrap == DeflateWrap::kGzip) {
        const uint8_t xfl = level == kDeflateThorough ? 2 : level == kDeflateFastest ? 4 : 0;
        const uint8_t head[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, xfl, 255};
        out.assign(head, head + 10);
    }
    BitWriter w(&out);
    w.Reserve(64);
    if (level == kDeflateStoredOnly) {
        w.Reserve(size + 5 * (size / kMaxStored + 1));
        WriteStored(w, data, size, true);
    } else {
        Compressor c(data, size, level, &w);
        c.Run();
    }
    w.Finish();
    if (wrap == DeflateWrap::kZlib) {
        Put32BE(size == 0 ? 1u : PngAdler32(data, size), &out);
    } else if (wrap == DeflateWrap::kGzip) {
        Put32LE(size == 0 ? 0u : PngCrc32(data, size), &out);
        Put32LE(static_cast<uint32_t>(size), &out);
    }
    return out;
}
