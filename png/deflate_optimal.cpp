// Cost-based parsing over hash-chain matches; blocks by deflate_blocks.
#include "png/deflate_optimal.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "png/deflate_blocks.h"
#include "png/deflate_tables.h"

using deflate_blocks::Token;

namespace {

constexpr unsigned kHashBits = 16;
constexpr unsigned kHash3Bits = 16;
constexpr size_t kWindow = 32768;
constexpr unsigned kMaxMatch = 258;
// Chain steps at most per position, and the length that ends a search.
constexpr unsigned kChain = 48;
constexpr unsigned kNice = 160;
// A match this long is taken as it is, its inner positions not searched:
// runs of a map's flat areas would otherwise cost their length squared.
// Only the longest there is: skipping after shorter ones (96 was tried)
// cost 3 % on the flat z18 tiles, whose parses start rows inside runs.
constexpr unsigned kLong = 258;
// The parse lengths tried below a match's full length: every length up to
// this (the costs of short lengths differ most); beyond it only the full one.
constexpr unsigned kShortLengths = 18;
constexpr int kPasses = 2;

struct Match {
    uint16_t length, distance;
};

// Every position's matches of increasing length (and their least distance
// for that length); skip[i] marks positions inside a long match.
struct Matches {
    std::vector<uint32_t> start;  // size + 1 offsets into list
    std::vector<Match> list;
    std::vector<uint8_t> distCode;  // of each match in list, for the parse's passes
};

// How many bytes from a and b agree, at most most; eight at a time.
size_t MatchLength(const uint8_t* a, const uint8_t* b, size_t most) {
    size_t n = 0;
    while (n + 8 <= most) {
        uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            return n + static_cast<size_t>(__builtin_ctzll(x ^ y) >> 3);
#else
            break;
#endif
        }
        n += 8;
    }
    while (n < most && a[n] == b[n]) ++n;
    return n;
}

// Chains of four-byte hashes, and the latest position of each three-byte
// one for the matches of three: three-byte chains in an image's flat runs
// are full of candidates that match no further than three.
class HashChains {
public:
    HashChains(const uint8_t* data, size_t size)
        : m_data(data),
          m_size(size),
          m_head(size_t{1} << kHashBits, -1),
          m_head3(size_t{1} << kHash3Bits, -1),
          m_prev(std::min(size, kWindow) + 1, -1) {}

    void Insert(size_t i) {
        if (i + 3 >= m_size) return;
        const uint32_t h = Hash4(i);
        m_prev[i % kWindow] = m_head[h];
        m_head[h] = static_cast<int32_t>(i);
        m_head3[Hash3(i)] = static_cast<int32_t>(i);
    }

    // The latest three-byte match at i that goes no further, into list;
    // returns the best length so far (2 when there is none).
    unsigned MatchOfThree(size_t i, std::vector<Match>* list) const {
        if (i + 4 > m_size) return 2;
        const int32_t c3 = m_head3[Hash3(i)];
        if (c3 < 0 || i - static_cast<size_t>(c3) > kWindow) return 2;
        const size_t c = static_cast<size_t>(c3);
        const uint8_t* d = m_data;
        if (d[c] == d[i] && d[c + 1] == d[i + 1] && d[c + 2] == d[i + 2] && d[c + 3] != d[i + 3]) {
            list->push_back({3, static_cast<uint16_t>(i - c)});
            return 3;
        }
        return 2;
    }

    // The chain's matches at i longer than best, each longer than the last,
    // into list; returns the new best.
    unsigned ChainMatches(size_t i, size_t most, unsigned best, std::vector<Match>* list) const {
        int32_t cand = i + 4 <= m_size ? m_head[Hash4(i)] : -1;
        for (unsigned steps = 0; cand >= 0 && steps < kChain; ++steps) {
            const size_t c = static_cast<size_t>(cand);
            if (i - c > kWindow) break;
            // Only a candidate that beats the best so far at its last byte
            // needs comparing in full.
            if (best < most && m_data[c + best] == m_data[i + best]) {
                const size_t n = MatchLength(m_data + i, m_data + c, most);
                if (n > best) {
                    best = static_cast<unsigned>(n);
                    list->push_back({static_cast<uint16_t>(n), static_cast<uint16_t>(i - c)});
                    if (n >= kNice || n == most) break;
                }
            }
            const int32_t next = m_prev[c % kWindow];
            if (next >= cand) break;  // a slot reused for a newer position
            cand = next;
        }
        return best;
    }

private:
    uint32_t Hash4(size_t i) const {
        uint32_t v;
        std::memcpy(&v, m_data + i, 4);
        return (v * 2654435761u) >> (32 - kHashBits);
    }
    uint32_t Hash3(size_t i) const {
        const uint32_t v = (uint32_t{m_data[i]} << 16) | (uint32_t{m_data[i + 1]} << 8) | m_data[i + 2];
        return (v * 2654435761u) >> (32 - kHash3Bits);
    }

    const uint8_t* m_data;
    size_t m_size;
    std::vector<int32_t> m_head, m_head3, m_prev;
};

// The caller's distances, past the reach of the chain in long runs of one
// value, whose chains hold only the run's last positions. Matches longer
// than best go into list; returns the new best.
unsigned HintMatches(const uint8_t* data, size_t i, size_t most, unsigned best, const unsigned* hints,
                     size_t hintCount, std::vector<Match>* list) {
    for (size_t k = 0; k < hintCount && best < most; ++k) {
        const size_t d = hints[k];
        if (d == 0 || d > i || d > kWindow) continue;
        const uint8_t* a = data + i;
        const uint8_t* b = a - d;
        if (b[best] != a[best]) continue;
        const size_t n = MatchLength(a, b, most);
        if (n > best) {
            best = static_cast<unsigned>(n);
            list->push_back({static_cast<uint16_t>(n), static_cast<uint16_t>(d)});
        }
    }
    return best;
}

Matches FindMatches(const uint8_t* data, size_t size, const unsigned* hints, size_t hintCount) {
    Matches m;
    m.start.assign(size + 1, 0);
    m.list.reserve(size);
    HashChains chains(data, size);
    size_t skipUntil = 0;
    for (size_t i = 0; i < size; ++i) {
        m.start[i] = static_cast<uint32_t>(m.list.size());
        if (i < skipUntil || i + 3 > size) {
            chains.Insert(i);
            continue;
        }
        const size_t most = std::min<size_t>(kMaxMatch, size - i);
        unsigned best = chains.MatchOfThree(i, &m.list);
        best = chains.ChainMatches(i, most, best, &m.list);
        best = HintMatches(data, i, most, best, hints, hintCount, &m.list);
        chains.Insert(i);
        if (best >= kLong) skipUntil = i + best;
    }
    m.start[size] = static_cast<uint32_t>(m.list.size());
    m.distCode.resize(m.list.size());
    for (size_t k = 0; k < m.list.size(); ++k)
        m.distCode[k] = static_cast<uint8_t>(deflate_blocks::DistCode(m.list[k].distance));
    return m;
}

struct Costs {
    uint32_t literal[256];
    uint32_t length[kMaxMatch + 1];  // the length symbol and its extra bits
    uint32_t dist[30];               // the distance symbol and its extra bits
};

// Costs in bits from the code lengths of counts; a symbol unused so far
// costs a little more than the longest used one.
Costs CostsFrom(const uint32_t* litCounts, const uint32_t* distCounts) {
    uint8_t lit[286], dist[30];
    deflate_blocks::CodeLengths(litCounts, 286, 15, lit);
    deflate_blocks::CodeLengths(distCounts, 30, 15, dist);
    Costs c;
    auto bits = [](uint8_t len) -> uint32_t { return len ? len : 13; };
    for (unsigned i = 0; i < 256; ++i) c.literal[i] = bits(lit[i]);
    for (unsigned l = 3; l <= kMaxMatch; ++l) {
        const unsigned code = deflate_blocks::LengthCode(l);
        c.length[l] = bits(lit[257 + code]) + deflate_tables::kLengthExtra[code];
    }
    c.length[0] = c.length[1] = c.length[2] = 0;
    for (unsigned d = 0; d < 30; ++d) c.dist[d] = bits(dist[d]) + deflate_tables::kDistExtra[d];
    return c;
}

// The first cost model, before any parse: literals at 8 bits, lengths and
// distances by their code's place in the fixed code, plus extra bits.
Costs InitialCosts() {
    uint32_t lit[286], dist[30];
    for (unsigned i = 0; i < 286; ++i) lit[i] = i < 144 ? 1u << 8 : i < 256 ? 1u << 7 : i < 280 ? 1u << 9 : 1u << 8;
    for (unsigned d = 0; d < 30; ++d) dist[d] = 1u << 10;
    lit[256] = 1;
    return CostsFrom(lit, dist);
}

std::vector<Token> Parse(const uint8_t* data, size_t size, const Matches& m, const Costs& c) {
    constexpr uint32_t kInf = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> cost(size + 1, kInf);
    std::vector<Match> how(size + 1, {0, 0});  // how position i was reached: length 0 by a literal
    cost[0] = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint32_t here = cost[i];
        if (here == kInf) continue;
        const uint32_t lit = here + c.literal[data[i]];
        if (lit < cost[i + 1]) {
            cost[i + 1] = lit;
            how[i + 1] = {0, 0};
        }
        unsigned from = 3;
        for (uint32_t k = m.start[i]; k < m.start[i + 1]; ++k) {
            const Match mt = m.list[k];
            const uint32_t distCost = here + c.dist[m.distCode[k]];
            const unsigned shortTop = std::min<unsigned>(mt.length, kShortLengths);
            for (unsigned l = from; l <= shortTop; ++l) {
                const uint32_t v = distCost + c.length[l];
                if (v < cost[i + l]) {
                    cost[i + l] = v;
                    how[i + l] = {static_cast<uint16_t>(l), mt.distance};
                }
            }
            if (mt.length > kShortLengths) {
                const uint32_t v = distCost + c.length[mt.length];
                if (v < cost[i + mt.length]) {
                    cost[i + mt.length] = v;
                    how[i + mt.length] = mt;
                }
            }
            from = std::max<unsigned>(from, shortTop + 1);
        }
    }
    std::vector<Token> tokens;
    for (size_t i = size; i > 0;) {
        const Match h = how[i];
        if (h.length == 0) {
            tokens.push_back({0, data[i - 1]});
            --i;
        } else {
            tokens.push_back({h.length, h.distance});
            i -= h.length;
        }
    }
    std::reverse(tokens.begin(), tokens.end());
    return tokens;
}

}  // namespace

std::vector<uint8_t> DeflateCompressOptimal(const uint8_t* data, size_t size, const unsigned* hints, size_t hintCount) {
    const Matches m = FindMatches(data, size, hints, hintCount);
    Costs costs = InitialCosts();
    std::vector<Token> tokens;
    for (int pass = 0; pass < kPasses; ++pass) {
        tokens = Parse(data, size, m, costs);
        if (pass + 1 == kPasses) break;
        uint32_t lit[286] = {0}, dist[30] = {0};
        for (const Token& t : tokens) {
            if (t.length == 0) {
                ++lit[t.value];
            } else {
                ++lit[257 + deflate_blocks::LengthCode(t.length)];
                ++dist[deflate_blocks::DistCode(t.value)];
            }
        }
        lit[256] = 1;
        costs = CostsFrom(lit, dist);
    }
    return deflate_blocks::WriteZlib(tokens, data, size);
}
