// The dynamic-Huffman block writer of the near and optimal compressors.
#include "png/deflate_blocks.h"

#include <algorithm>
#include <cstring>

#include "png/deflate_tables.h"
#include "png/png_internal.h"

namespace deflate_blocks {

using deflate_tables::kCodeLengthOrder;
using deflate_tables::kDistBase;
using deflate_tables::kDistExtra;
using deflate_tables::kLengthBase;
using deflate_tables::kLengthExtra;

namespace {

struct CodeTables {
    uint8_t length[259];  // by length
    uint8_t nearDist[256];  // by distance - 1, for distances up to 256
    uint8_t farDist[256];   // by (distance - 1) >> 7, for the rest
    CodeTables() {
        for (unsigned l = 0; l < 259; ++l) {
            unsigned c = 0;
            while (c < 28 && kLengthBase[c + 1] <= l) ++c;
            length[l] = static_cast<uint8_t>(c);
        }
        for (unsigned i = 0; i < 256; ++i) {
            nearDist[i] = static_cast<uint8_t>(Slow(i + 1));
            farDist[i] = static_cast<uint8_t>(Slow((i << 7) + 1));
        }
    }
    static unsigned Slow(unsigned d) {
        unsigned c = 0;
        while (c < 29 && kDistBase[c + 1] <= d) ++c;
        return c;
    }
};
const CodeTables kCodes;

}  // namespace

unsigned LengthCode(unsigned length) { return kCodes.length[length]; }
// Past 256 every code spans a multiple of 128 distances.
unsigned DistCode(unsigned distance) {
    return distance <= 256 ? kCodes.nearDist[distance - 1] : kCodes.farDist[(distance - 1) >> 7];
}


// Huffman code lengths for counts, none longer than limit: the counts are
// halved (keeping every used symbol at 1 or more) until the tree fits.
void CodeLengths(const uint32_t* counts, unsigned n, unsigned limit, uint8_t* lengths) {
    std::vector<uint32_t> c(counts, counts + n);
    for (;;) {
        struct Node {
            uint64_t weight;
            int left, right;
        };
        std::vector<Node> nodes;
        std::vector<int> leaves;
        for (unsigned i = 0; i < n; ++i)
            if (c[i]) {
                nodes.push_back({c[i], -1, static_cast<int>(i)});
                leaves.push_back(static_cast<int>(nodes.size() - 1));
            }
        std::memset(lengths, 0, n);
        if (nodes.size() == 1) {
            lengths[nodes[0].right] = 1;
            return;
        }
        // Two queues: sorted leaves, then the merged nodes in the order made.
        std::stable_sort(leaves.begin(), leaves.end(), [&](int a, int b) { return nodes[a].weight < nodes[b].weight; });
        std::vector<int> merged;
        size_t li = 0, mi = 0;
        auto take = [&]() {
            if (li < leaves.size() && (mi >= merged.size() || nodes[leaves[li]].weight <= nodes[merged[mi]].weight))
                return leaves[li++];
            return merged[mi++];
        };
        while ((leaves.size() - li) + (merged.size() - mi) > 1) {
            const int a = take(), b = take();
            nodes.push_back({nodes[a].weight + nodes[b].weight, a, b});
            merged.push_back(static_cast<int>(nodes.size() - 1));
        }
        // Depths from the root down (children always precede their parent).
        std::vector<uint8_t> depth(nodes.size(), 0);
        unsigned deepest = 0;
        for (int i = static_cast<int>(nodes.size()) - 1; i >= 0; --i) {
            if (nodes[i].left < 0) {
                lengths[nodes[i].right] = depth[i];
                deepest = std::max<unsigned>(deepest, depth[i]);
            } else {
                depth[nodes[i].left] = depth[nodes[i].right] = static_cast<uint8_t>(depth[i] + 1);
            }
        }
        if (deepest <= limit) return;
        for (uint32_t& v : c)
            if (v) v = (v + 1) / 2;
    }
}

namespace {
// Canonical codes, bit-reversed for writing least significant bit first.
void Codes(const uint8_t* lengths, unsigned n, uint16_t* codes) {
    uint16_t count[16] = {0}, next[16] = {0};
    for (unsigned i = 0; i < n; ++i) ++count[lengths[i]];
    count[0] = 0;
    uint16_t code = 0;
    for (unsigned b = 1; b < 16; ++b) {
        code = static_cast<uint16_t>((code + count[b - 1]) << 1);
        next[b] = code;
    }
    for (unsigned i = 0; i < n; ++i) {
        const unsigned len = lengths[i];
        if (!len) continue;
        unsigned c = next[len]++, r = 0;
        for (unsigned k = 0; k < len; ++k, c >>= 1) r = (r << 1) | (c & 1);
        codes[i] = static_cast<uint16_t>(r);
    }
}


}  // namespace

namespace {

// A symbol's use in a block, counted over its tokens (the end code once).
struct Counts {
    uint32_t lit[286] = {0};
    uint32_t dist[30] = {0};
};

Counts CountSymbols(const std::vector<Token>& tokens) {
    Counts c;
    for (const Token& t : tokens) {
        if (t.length == 0) {
            ++c.lit[t.value];
        } else {
            ++c.lit[257 + LengthCode(t.length)];
            ++c.dist[DistCode(t.value)];
        }
    }
    c.lit[256] = 1;
    return c;
}

// At least two codes each: one-code sets are not read alike everywhere.
void GiveTwoCodesEach(Counts* c) {
    unsigned used = 0;
    for (uint32_t v : c->lit) used += v != 0;
    if (used < 2) c->lit[c->lit[0] ? 1 : 0] = 1;
    used = 0;
    for (uint32_t v : c->dist) used += v != 0;
    if (used < 2) {
        if (!c->dist[0]) c->dist[0] = 1;
        else c->dist[1] = 1;
        if (used == 0) c->dist[1] = 1;
    }
}

// The lengths and codes a block's tokens are written with. 288 entries: the
// fixed code's canonical order counts symbols 286 and 287.
struct BlockCodes {
    uint8_t litLen[288] = {0};
    uint8_t distLen[30] = {0};
    uint16_t litCode[288] = {0};
    uint16_t distCode[30] = {0};
};

// A code-length symbol and its extra value.
struct Cl {
    uint8_t symbol, extra;
};

// The dynamic header: sizes, and the code lengths run-length coded.
struct DynamicHeader {
    unsigned hlit = 286, hdist = 30, hclen = 19;
    std::vector<Cl> seq;
    uint8_t clLen[19] = {0};
    uint16_t clCode[19] = {0};
};

unsigned ClExtraBits(unsigned symbol) { return symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0; }

// The code lengths, run-length coded: 16 repeats the last 3 .. 6 times,
// 17 and 18 give 3 .. 10 and 11 .. 138 zeros.
std::vector<Cl> RunLengthCode(const std::vector<uint8_t>& all) {
    std::vector<Cl> seq;
    for (size_t i = 0; i < all.size();) {
        size_t run = 1;
        while (i + run < all.size() && all[i + run] == all[i]) ++run;
        if (all[i] == 0 && run >= 3) {
            const size_t n = std::min<size_t>(run, 138);
            seq.push_back(n >= 11 ? Cl{18, static_cast<uint8_t>(n - 11)} : Cl{17, static_cast<uint8_t>(n - 3)});
            i += n;
        } else if (all[i] != 0 && run >= 4) {
            seq.push_back({all[i], 0});
            const size_t n = std::min<size_t>(run - 1, 6);
            seq.push_back({16, static_cast<uint8_t>(n - 3)});
            i += 1 + n;
        } else {
            seq.push_back({all[i], 0});
            ++i;
        }
    }
    return seq;
}

DynamicHeader MakeHeader(const BlockCodes& codes) {
    DynamicHeader h;
    while (h.hlit > 257 && codes.litLen[h.hlit - 1] == 0) --h.hlit;
    while (h.hdist > 1 && codes.distLen[h.hdist - 1] == 0) --h.hdist;
    std::vector<uint8_t> all(codes.litLen, codes.litLen + h.hlit);
    all.insert(all.end(), codes.distLen, codes.distLen + h.hdist);
    h.seq = RunLengthCode(all);
    uint32_t clCount[19] = {0};
    for (const Cl& s : h.seq) ++clCount[s.symbol];
    CodeLengths(clCount, 19, 7, h.clLen);
    Codes(h.clLen, 19, h.clCode);
    while (h.hclen > 4 && h.clLen[kCodeLengthOrder[h.hclen - 1]] == 0) --h.hclen;
    return h;
}

// The fixed code's lengths, literals and lengths then distances.
void FixedLengths(uint8_t* lit, uint8_t* dist) {
    for (unsigned i = 0; i < 288; ++i) lit[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    std::memset(dist, 5, 30);
}

// The block's cost both ways: the dynamic header and codes, or the fixed
// codes with no header; small blocks often fit the fixed ones. True when
// the fixed codes cost less. counts are the tokens' own, before any were
// added to give two codes each.
bool FixedIsSmaller(const Counts& counts, const BlockCodes& codes, const DynamicHeader& h) {
    uint64_t dynamicBits = 3 + 5 + 5 + 4 + 3 * uint64_t{h.hclen}, fixedBits = 3;
    for (const Cl& q : h.seq) dynamicBits += h.clLen[q.symbol] + ClExtraBits(q.symbol);
    uint8_t fixedLit[288], fixedDist[30];
    FixedLengths(fixedLit, fixedDist);
    for (unsigned i = 0; i < 286; ++i) {
        const uint64_t extra = i >= 257 ? kLengthExtra[i - 257] : 0;
        dynamicBits += uint64_t{counts.lit[i]} * (codes.litLen[i] + extra);
        fixedBits += uint64_t{counts.lit[i]} * (fixedLit[i] + extra);
    }
    for (unsigned i = 0; i < 30; ++i) {
        dynamicBits += uint64_t{counts.dist[i]} * (codes.distLen[i] + kDistExtra[i]);
        fixedBits += uint64_t{counts.dist[i]} * (5u + kDistExtra[i]);
    }
    return fixedBits < dynamicBits;
}

void WriteDynamicHeader(const DynamicHeader& h, Bits* w) {
    w->Put(h.hlit - 257, 5);
    w->Put(h.hdist - 1, 5);
    w->Put(h.hclen - 4, 4);
    for (unsigned i = 0; i < h.hclen; ++i) w->Put(h.clLen[kCodeLengthOrder[i]], 3);
    for (const Cl& s : h.seq) {
        w->Put(h.clCode[s.symbol], h.clLen[s.symbol]);
        w->Put(s.extra, ClExtraBits(s.symbol));
    }
}

// The tokens and the end code.
void WriteTokens(const std::vector<Token>& tokens, const BlockCodes& c, Bits* w) {
    for (const Token& t : tokens) {
        if (t.length == 0) {
            w->Put(c.litCode[t.value], c.litLen[t.value]);
            continue;
        }
        const unsigned lc = LengthCode(t.length), dc = DistCode(t.value);
        w->Put(c.litCode[257 + lc], c.litLen[257 + lc]);
        w->Put(t.length - kLengthBase[lc], kLengthExtra[lc]);
        w->Put(c.distCode[dc], c.distLen[dc]);
        w->Put(t.value - kDistBase[dc], kDistExtra[dc]);
    }
    w->Put(c.litCode[256], c.litLen[256]);
}

}  // namespace

void WriteBlock(const std::vector<Token>& tokens, bool final, Bits* w) {
    const Counts counts = CountSymbols(tokens);
    Counts coded = counts;
    GiveTwoCodesEach(&coded);
    BlockCodes codes;
    CodeLengths(coded.lit, 286, 15, codes.litLen);
    CodeLengths(coded.dist, 30, 15, codes.distLen);
    Codes(codes.litLen, 286, codes.litCode);
    Codes(codes.distLen, 30, codes.distCode);
    const DynamicHeader header = MakeHeader(codes);

    w->Put(final ? 1 : 0, 1);
    if (FixedIsSmaller(counts, codes, header)) {
        FixedLengths(codes.litLen, codes.distLen);
        Codes(codes.litLen, 288, codes.litCode);
        Codes(codes.distLen, 30, codes.distCode);
        w->Put(1, 2);  // fixed Huffman codes
    } else {
        w->Put(2, 2);  // dynamic Huffman codes
        WriteDynamicHeader(header, w);
    }
    WriteTokens(tokens, codes, w);
}


std::vector<uint8_t> WriteZlib(const std::vector<Token>& tokens, const uint8_t* data, size_t size, size_t blockTokens) {
    std::vector<uint8_t> out = {0x78, 0xDA};  // deflate, 32 KB window; the thorough class
    Bits w(&out);
    size_t at = 0;
    do {
        const size_t n = std::min(blockTokens, tokens.size() - at);
        const std::vector<Token> block(tokens.begin() + at, tokens.begin() + at + n);
        at += n;
        WriteBlock(block, at == tokens.size(), &w);
    } while (at < tokens.size());
    w.Flush();
    const uint32_t adler = PngAdler32(data, size);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(adler >> s));
    return out;
}

}  // namespace deflate_blocks
