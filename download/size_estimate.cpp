#include "download/size_estimate.h"

#include <algorithm>
#include <cmath>

std::vector<int64_t> SampleCounts(const std::vector<int64_t>& zoomTiles, int64_t samples) {
    std::vector<int64_t> k(zoomTiles.size(), 0);
    if (samples <= 0) return k;
    // One for each zoom that has tiles first, the zooms of most tiles first
    // when the sample is smaller than the zooms (the later zoom of two alike).
    int64_t left = samples;
    std::vector<size_t> order;
    for (size_t i = 0; i < zoomTiles.size(); ++i)
        if (zoomTiles[i] > 0) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&zoomTiles](size_t a, size_t b) {
        return zoomTiles[a] != zoomTiles[b] ? zoomTiles[a] > zoomTiles[b] : a > b;
    });
    for (size_t i : order) {
        if (left == 0) break;
        k[i] = 1;
        --left;
    }
    // The rest by the highest quotient (Sainte-Lague's divisors, which favour
    // neither large nor small zooms): each next sample goes to the zoom of
    // the highest tiles / (k + 1/2), so that k ends within one of its share
    // in proportion to the tiles; a zoom whose every tile is taken gets no
    // more. Of two alike, the shallower.
    while (left > 0) {
        size_t best = zoomTiles.size();
        double bestShare = 0;
        for (size_t i = 0; i < zoomTiles.size(); ++i) {
            if (k[i] >= zoomTiles[i]) continue;
            const double share = static_cast<double>(zoomTiles[i]) / (static_cast<double>(k[i]) + 0.5);
            if (share > bestShare) {
                bestShare = share;
                best = i;
            }
        }
        if (best == zoomTiles.size()) break;  // every tile is in the sample
        ++k[best];
        --left;
    }
    return k;
}

std::vector<TileRef> SampleTiles(const GeoArea& area, int minZoom, int maxZoom, int64_t samples) {
    std::vector<int64_t> counts;
    for (int z = minZoom; z <= maxZoom; ++z) counts.push_back(AreaZoomTiles(area, z).count);
    const std::vector<int64_t> k = SampleCounts(counts, samples);
    std::vector<TileRef> tiles;
    for (int z = minZoom; z <= maxZoom; ++z) {
        const size_t i = static_cast<size_t>(z - minZoom);
        if (k[i] == 0) continue;
        const int64_t count = counts[i];
        const int64_t want = k[i];
        TileWalk walk(area, z, z);
        TileRef tile;
        int64_t place = 0, taken = 0;
        // The taken-th sample sits at (2 taken + 1) count / (2 want): the
        // middle of its share of the walk.
        int64_t next = count / (2 * want);
        while (taken < want && walk.Next(&tile)) {
            if (place == next) {
                tiles.push_back(tile);
                ++taken;
                next = static_cast<int64_t>((static_cast<long double>(2 * taken + 1) * count) / (2 * want));
            }
            ++place;
        }
    }
    return tiles;
}

int64_t CardBytes(int64_t bytes, int64_t cluster) {
    if (bytes <= 0 || cluster <= 0) return bytes > 0 ? bytes : 0;
    return (bytes + cluster - 1) / cluster * cluster;
}

void SettleZoomEstimate(ZoomEstimate* zoom) {
    if (zoom->measured > 0) {
        zoom->bytes = static_cast<int64_t>(std::llround(static_cast<long double>(zoom->tiles) * zoom->sampleBytes /
                                                        zoom->measured));
        zoom->cardBytes = static_cast<int64_t>(
            std::llround(static_cast<long double>(zoom->tiles) * zoom->sampleCardBytes / zoom->measured));
    } else {
        zoom->bytes = zoom->tiles * kGuessedTileBytes;
        zoom->cardBytes = zoom->tiles * CardBytes(kGuessedTileBytes, zoom->cluster);
    }
}

int64_t EstimateCardTotal(const std::vector<ZoomEstimate>& zooms) {
    int64_t total = 0;
    for (const ZoomEstimate& z : zooms) total += z.cardBytes;
    return total;
}

int64_t EstimateTotal(const std::vector<ZoomEstimate>& zooms) {
    int64_t total = 0;
    for (const ZoomEstimate& z : zooms) total += z.bytes;
    return total;
}
