// How a sample is spread over an area's zooms and through each zoom's walk,
// and what each zoom's estimate makes of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>
#include <vector>

#include "download/size_estimate.h"

namespace {

int64_t Sum(const std::vector<int64_t>& v) {
    int64_t total = 0;
    for (int64_t n : v) total += n;
    return total;
}

TEST(SizeEstimate, TheSampleGoesOneAZoomThenByTheirTileCounts) {
    struct Case {
        std::vector<int64_t> tiles;
        int64_t samples;
        std::vector<int64_t> counts;
    };
    const Case cases[] = {
        // 14 over 2:2:4:12 are shares of 1.4, 1.4, 2.8 and 8.4.
        {{2, 2, 4, 12}, 14, {1, 1, 3, 9}},
        // A zoom never gets more than its tiles; a sample beyond the set takes every tile.
        {{1, 1, 3}, 4, {1, 1, 2}},
        {{1, 1, 3}, 100, {1, 1, 3}},
        // Fewer than the zooms: the zooms of most tiles first, the deeper of two alike.
        {{5, 9, 9, 2}, 2, {0, 1, 1, 0}},
        {{5, 9, 9, 2}, 1, {0, 0, 1, 0}},
        // A zoom without tiles gets none.
        {{0, 10, 0}, 3, {0, 3, 0}},
        {{7}, 0, {0}},
        // Proportions at scale: 1,000 over 1:3 comes out 250:750.
        {{1000000, 3000000}, 1000, {250, 750}},
    };
    for (const Case& c : cases) {
        const std::vector<int64_t> got = SampleCounts(c.tiles, c.samples);
        EXPECT_EQ(got, c.counts) << "samples " << c.samples;
        EXPECT_EQ(Sum(got), std::min(c.samples, Sum(c.tiles))) << "samples " << c.samples;
    }
    // Areas' counts grow about four times a zoom. Every zoom gets one; the
    // zooms that get more share what they get in proportion to their tiles,
    // each within one of its share.
    const std::vector<std::vector<int64_t>> areas = {
        {1, 4, 16, 64}, {2, 6, 20, 72, 270}, {1, 1, 2, 4, 12, 42, 156, 600, 2352}, {30, 110, 420}, {5, 5, 5, 5}};
    for (const std::vector<int64_t>& tiles : areas)
        for (int64_t samples : {9, 20, 50, 333}) {
            const std::vector<int64_t> got = SampleCounts(tiles, samples);
            const int64_t total = Sum(tiles);
            ASSERT_EQ(Sum(got), std::min(samples, total));
            if (samples >= total) {
                EXPECT_EQ(got, tiles);
                continue;
            }
            int64_t more = 0, theirTiles = 0;
            for (size_t i = 0; i < tiles.size(); ++i) {
                EXPECT_GE(got[i], 1) << "zoom " << i << ", sample " << samples;
                if (got[i] > 1) {
                    more += got[i];
                    theirTiles += tiles[i];
                }
            }
            for (size_t i = 0; i < tiles.size(); ++i) {
                if (got[i] <= 1) continue;
                const double share = static_cast<double>(more) * static_cast<double>(tiles[i]) / static_cast<double>(theirTiles);
                EXPECT_LE(std::abs(static_cast<double>(got[i]) - share), 1.0)
                    << "zoom " << i << " of " << tiles.size() << ", sample " << samples;
            }
        }
}

TEST(SizeEstimate, TheSampleTilesLieEvenlyThroughEachZoomsWalk) {
    GeoArea box;
    box.kind = GeoArea::kBbox;
    box.west = 19.0;
    box.south = 47.4;
    box.east = 19.3;
    box.north = 47.65;
    for (int64_t samples : {5, 17, 60}) {
        const std::vector<TileRef> tiles = SampleTiles(box, 9, 13, samples);
        std::vector<int64_t> counts;
        for (int z = 9; z <= 13; ++z) counts.push_back(AreaZoomTiles(box, z).count);
        const std::vector<int64_t> want = SampleCounts(counts, samples);
        ASSERT_EQ(static_cast<int64_t>(tiles.size()), Sum(want)) << samples;
        // Each zoom's share, at the places (2i + 1) n / 2k of its walk, the
        // walk taken here on its own.
        size_t next = 0;
        for (int z = 9; z <= 13; ++z) {
            const int64_t n = counts[static_cast<size_t>(z - 9)], k = want[static_cast<size_t>(z - 9)];
            std::set<int64_t> places;
            for (int64_t i = 0; i < k; ++i) places.insert((2 * i + 1) * n / (2 * k));
            TileWalk walk(box, z, z);
            TileRef tile;
            int64_t place = 0;
            while (walk.Next(&tile)) {
                if (places.count(place) != 0) {
                    ASSERT_LT(next, tiles.size());
                    EXPECT_EQ(std::make_tuple(tiles[next].zoom, tiles[next].x, tiles[next].y),
                              std::make_tuple(tile.zoom, tile.x, tile.y))
                        << "zoom " << z << " place " << place << " of " << n;
                    ++next;
                }
                ++place;
            }
        }
        EXPECT_EQ(next, tiles.size());
    }
}

TEST(SizeEstimate, AZoomIsItsMeanSampleTimesItsTilesOrTheGuess) {
    struct Case {
        int64_t tiles, measured, sampleBytes, bytes;
    };
    const Case cases[] = {
        {100, 4, 40000, 1000000},  // a mean of 10 kB
        {3, 2, 5, 8},              // 7.5 rounded
        {7, 0, 0, 7 * kGuessedTileBytes},
        {0, 0, 0, 0},
        {1000000000, 3, 3000000, 1000000000000000},
    };
    std::vector<ZoomEstimate> zooms;
    int64_t total = 0;
    for (const Case& c : cases) {
        ZoomEstimate z;
        z.tiles = c.tiles;
        z.measured = c.measured;
        z.sampleBytes = c.sampleBytes;
        SettleZoomEstimate(&z);
        EXPECT_EQ(z.bytes, c.bytes) << c.tiles;
        EXPECT_EQ(z.Guessed(), c.measured == 0);
        zooms.push_back(z);
        total += c.bytes;
    }
    EXPECT_EQ(EstimateTotal(zooms), total);
}

}  // namespace
