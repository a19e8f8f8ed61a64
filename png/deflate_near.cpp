// Near-distance deflate: lazy matching over the caller's distances, then
// per block a Huffman code of at most 15 bits from the symbol counts.
#include "png/deflate_near.h"

#include <algorithm>
#include <cstring>

#include "png/png_internal.h"

namespace {

// Length codes 257 .. 285: base length and extra bits.
const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Distance codes 0 .. 29: base distance and extra bits.
const uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order code-length code lengths are sent in.
const uint8_t kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr size_t kMaxMatch = 258;
constexpr size_t kBlockTokens = 1u << 15;

unsigned LengthCode(unsigned length) {
    unsigned c = 0;
    while (c < 28 && kLengthBase[c + 1] <= length) ++c;
    return c;
}
unsigned DistCode(unsigned distance) {
    unsigned c = 0;
    while (c < 29 && kDistBase[c + 1] <= distance) ++c;
    return c;
}

class Bits {
public:
    explicit Bits(std::vector<uint8_t>* out) : m_out(out) {}
    void Put(uint32_t value, unsigned count) {
        m_acc |= uint64_t{value} << m_count;
        m_count += count;
        while (m_count >= 8) {
            m_out->push_back(static_cast<uint8_t>(m_acc));
            m_acc >>= 8;
            m_count -= 8;
        }
    }
    void Flush() {
        if (m_count) m_out->push_back(static_cast<uint8_t>(m_acc));
        m_acc = 0;
        m_count = 0;
    }

private:
    std::vector<uint8_t>* m_out;
    uint64_t m_acc = 0;
    unsigned m_count = 0;
};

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

struct Token {
    uint16_t length;  // 0: a literal
    uint16_t value;   // the literal, or the distance
};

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
    uint8_t litLen[286], distLen[30];
    CodeLengths(lit, 286, 15, litLen);
    CodeLengths(dist, 30, 15, distLen);
    uint16_t litCode[286] = {0}, distCode[30] = {0};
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

struct Match {
    unsigned length = 0, distance = 0;
};

Match Longest(const uint8_t* data, size_t size, size_t at, const unsigned* distances, size_t count) {
    Match best;
    const size_t most = std::min(kMaxMatch, size - at);
    if (most < 3) return best;
    for (size_t k = 0; k < count; ++k) {
        const unsigned d = distances[k];
        if (d > at) continue;
        const uint8_t* a = data + at;
        const uint8_t* b = a - d;
        size_t n = 0;
        while (n < most && a[n] == b[n]) ++n;
        if (n > best.length) {
            best.length = static_cast<unsigned>(n);
            best.distance = d;
        }
    }
    if (best.length < 3) best = Match();
    return best;
}

}  // namespace

std::vector<uint8_t> DeflateCompressNear(const uint8_t* data, size_t size, const unsigned* distances, size_t count) {
    unsigned dist[8];
    size_t n = 0;
    for (size_t k = 0; k < count && n < 8; ++k)
        if (distances[k] >= 1 && distances[k] <= 32768 && std::find(dist, dist + n, distances[k]) == dist + n)
            dist[n++] = distances[k];

    std::vector<uint8_t> out = {0x78, 0xDA};  // deflate, 32 KB window; the thorough class
    Bits w(&out);
    std::vector<Token> tokens;
    tokens.reserve(kBlockTokens + 2);
    size_t at = 0;
    Match next = size ? Longest(data, size, 0, dist, n) : Match();
    while (at < size) {
        Match here = next;
        next = at + 1 < size ? Longest(data, size, at + 1, dist, n) : Match();
        // Lazy: a longer match one byte on is worth a literal here.
        if (here.length >= 3 && next.length <= here.length) {
            tokens.push_back({static_cast<uint16_t>(here.length), static_cast<uint16_t>(here.distance)});
            at += here.length;
            next = at < size ? Longest(data, size, at, dist, n) : Match();
        } else {
            tokens.push_back({0, data[at]});
            ++at;
        }
        if (tokens.size() >= kBlockTokens && at < size) {
            WriteBlock(tokens, false, &w);
            tokens.clear();
        }
    }
    WriteBlock(tokens, true, &w);
    w.Flush();
    const uint32_t adler = PngAdler32(data, size);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(adler >> s));
    return out;
}
