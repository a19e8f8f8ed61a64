// The dynamic-Huffman block writer of the near and optimal compressors.
#include "png/deflate_blocks.h"

#include <algorithm>
#include <cstring>

#include "png/png_internal.h"

namespace deflate_blocks {

namespace {

// Length codes 257 .. 285: base length (extra bits in kLengthExtra).
const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
// Distance codes 0 .. 29: base distance (extra bits in kDistExtra).
const uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
// The order code-length code lengths are sent in.
const uint8_t kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

}  // namespace

const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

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

void WriteBlock(const std::vector<Token>& tokens, bool final, Bits* w) {
    uint32_t lit[286] = {0}, dist[30] = {0};
    for (const Token& t : tokens) {
        if (t.length == 0) {
            ++lit[t.value];
        } else {
            ++lit[257 + LengthCode(t.length)];
            ++dist[DistCode(t.value)];
        }
    }
    lit[256] = 1;
    uint32_t litCount[286], distCount[30];
    std::memcpy(litCount, lit, sizeof lit);
    std::memcpy(distCount, dist, sizeof dist);
    // At least two codes each: one-code sets are not read alike everywhere.
    {
        unsigned used = 0;
        for (uint32_t v : lit) used += v != 0;
        if (used < 2) lit[lit[0] ? 1 : 0] = 1;
        used = 0;
        for (uint32_t v : dist) used += v != 0;
        if (used < 2) {
            if (!dist[0]) dist[0] = 1;
            else dist[1] = 1;
            if (used == 0) dist[1] = 1;
        }
    }
    // 288 entries: the fixed code's canonical order counts symbols 286 and 287.
    uint8_t litLen[288] = {0}, distLen[30];
    CodeLengths(lit, 286, 15, litLen);
    CodeLengths(dist, 30, 15, distLen);
    uint16_t litCode[288] = {0}, distCode[30] = {0};
    Codes(litLen, 286, litCode);
    Codes(distLen, 30, distCode);

    unsigned hlit = 286, hdist = 30;
    while (hlit > 257 && litLen[hlit - 1] == 0) --hlit;
    while (hdist > 1 && distLen[hdist - 1] == 0) --hdist;
    // The code lengths, run-length coded: 16 repeats the last 3 .. 6 times,
    // 17 and 18 give 3 .. 10 and 11 .. 138 zeros.
    std::vector<uint8_t> all(litLen, litLen + hlit);
    all.insert(all.end(), distLen, distLen + hdist);
    struct Cl {
        uint8_t symbol, extra;
    };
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
    uint32_t clCount[19] = {0};
    for (const Cl& s : seq) ++clCount[s.symbol];
    uint8_t clLen[19];
    CodeLengths(clCount, 19, 7, clLen);
    uint16_t clCode[19] = {0};
    Codes(clLen, 19, clCode);
    unsigned hclen = 19;
    while (hclen > 4 && clLen[kClOrder[hclen - 1]] == 0) --hclen;

    // The block's cost both ways: the dynamic header and codes, or the
    // fixed codes with no header; small blocks often fit the fixed ones.
    uint64_t dynamicBits = 3 + 5 + 5 + 4 + 3 * uint64_t{hclen}, fixedBits = 3;
    for (const Cl& q : seq) dynamicBits += clLen[q.symbol] + (q.symbol == 16 ? 2 : q.symbol == 17 ? 3 : q.symbol == 18 ? 7 : 0);
    uint8_t fixedLit[288], fixedDist[30];
    for (unsigned i = 0; i < 288; ++i) fixedLit[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    std::memset(fixedDist, 5, sizeof fixedDist);
    for (unsigned i = 0; i < 286; ++i) {
        const uint64_t extra = i >= 257 ? kLengthExtra[i - 257] : 0;
        dynamicBits += uint64_t{litCount[i]} * (litLen[i] + extra);
        fixedBits += uint64_t{litCount[i]} * (fixedLit[i] + extra);
    }
    for (unsigned i = 0; i < 30; ++i) {
        dynamicBits += uint64_t{distCount[i]} * (distLen[i] + kDistExtra[i]);
        fixedBits += uint64_t{distCount[i]} * (5u + kDistExtra[i]);
    }
    if (fixedBits < dynamicBits) {
        std::memcpy(litLen, fixedLit, 288);
        std::memcpy(distLen, fixedDist, 30);
        Codes(litLen, 288, litCode);
        Codes(distLen, 30, distCode);
        w->Put(final ? 1 : 0, 1);
        w->Put(1, 2);  // fixed Huffman codes
    } else {
        w->Put(final ? 1 : 0, 1);
        w->Put(2, 2);  // dynamic Huffman codes
        w->Put(hlit - 257, 5);
        w->Put(hdist - 1, 5);
        w->Put(hclen - 4, 4);
        for (unsigned i = 0; i < hclen; ++i) w->Put(clLen[kClOrder[i]], 3);
        for (const Cl& s : seq) {
            w->Put(clCode[s.symbol], clLen[s.symbol]);
            if (s.symbol == 16) w->Put(s.extra, 2);
            if (s.symbol == 17) w->Put(s.extra, 3);
            if (s.symbol == 18) w->Put(s.extra, 7);
        }
}
    for (const Token& t : tokens) {
        if (t.length == 0) {
            w->Put(litCode[t.value], litLen[t.value]);
            continue;
        }
        const unsigned lc = LengthCode(t.length), dc = DistCode(t.value);
        w->Put(litCode[257 + lc], litLen[257 + lc]);
        w->Put(t.length - kLengthBase[lc], kLengthExtra[lc]);
        w->Put(distCode[dc], distLen[dc]);
        w->Put(t.value - kDistBase[dc], kDistExtra[dc]);
    }
    w->Put(litCode[256], litLen[256]);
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
