// Near-distance deflate: lazy matching over the caller's distances; the
// blocks are deflate_blocks'.
#include "png/deflate_near.h"

#include <algorithm>

#include "png/deflate_blocks.h"

using deflate_blocks::Token;

namespace {

// Turns the input into literal and match tokens for WriteZlib, trying a short list of distances at
// each position instead of searching a hash table. The caller's list is first cut down to usable
// distances. One pass then walks the data, holding the match found one byte ahead, so that
// stepping over a literal needs no second search of the same position.
constexpr size_t kMaxMatch = 258;

struct Match {
    unsigned length = 0, distance = 0;
};

// A match may overlap its own source: with distance 1, ten equal bytes become a literal and a
// match of nine.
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
        // Strictly longer, so on a tie the distance listed first stays.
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
    // The bound on n keeps dist from overflowing; zeros, values above 32768 and repeats take no
    // slot.
    for (size_t k = 0; k < count && n < 8; ++k)
        if (distances[k] >= 1 && distances[k] <= 32768 && std::find(dist, dist + n, distances[k]) == dist + n)
            dist[n++] = distances[k];

    std::vector<Token> tokens;
    tokens.reserve(size / 2 + 1);
    size_t at = 0;
    Match next = size ? Longest(data, size, 0, dist, n) : Match();
    while (at < size) {
        Match here = next;
        next = at + 1 < size ? Longest(data, size, at + 1, dist, n) : Match();
        // Lazy: a longer match one byte on is worth a literal here.
        if (here.length >= 3 && next.length <= here.length) {
            tokens.push_back({static_cast<uint16_t>(here.length), static_cast<uint16_t>(here.distance)});
            at += here.length;
            // The jump leaves next describing a position inside the match just taken, so it is
            // searched anew.
            next = at < size ? Longest(data, size, at, dist, n) : Match();
        } else {
            tokens.push_back({0, data[at]});
            ++at;
        }
    }
    return deflate_blocks::WriteZlib(tokens, data, size);
}
