// The tile window of a bounding box, checked against a brute-force look at
// every tile of the grid; the walk over an area and a zoom range, its order
// and its counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iomanip>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "geo/area.h"
#include "geo/tile_math.h"
#include "geo/tile_window.h"

namespace {

// The tiles a box of some width and height covers with some area, found by
// testing every tile of the grid against its edges (TileXToLon and
// TileYToLat): the reference the window must equal. A box edge on a tile
// edge does not reach into the tile on its far side.
std::set<std::pair<int, int>> CoveredTiles(double west, double south, double east, double north, int zoom) {
    const int n = 1 << zoom;
    std::set<std::pair<int, int>> tiles;
    auto overlaps = [](double lo, double hi, double a, double b) { return a < hi && b > lo; };
    for (int x = 0; x < n; ++x) {
        const double lo = TileXToLon(x, zoom), hi = TileXToLon(x + 1, zoom);
        const bool column = west <= east ? overlaps(lo, hi, west, east)
                                         : overlaps(lo, hi, west, 180.0) || overlaps(lo, hi, -180.0, east);
        if (!column) continue;
        for (int y = 0; y < n; ++y)
            if (overlaps(TileYToLat(y + 1, zoom), TileYToLat(y, zoom), south, north)) tiles.insert({x, y});
    }
    return tiles;
}

std::set<std::pair<int, int>> WindowTiles(const TileWindow& w) {
    std::set<std::pair<int, int>> tiles;
    const int n = 1 << w.zoom;
    for (int x = w.minX; x <= w.maxX; ++x)
        for (int y = w.minY; y <= w.maxY; ++y) tiles.insert({((x % n) + n) % n, y});
    return tiles;
}

}  // namespace

TEST(BboxTileWindow, KnownBoxes) {
    struct Case {
        const char* name;
        double west, south, east, north;
        int zoom;
        int minX, maxX, minY, maxY;
    };
    const double top = kMercatorLatLimit;
    const Case cases[] = {
        {"the world at zoom 0", -180, -top, 180, top, 0, 0, 0, 0, 0},
        {"the world at zoom 3", -180, -top, 180, top, 3, 0, 7, 0, 7},
        // Edges on tile edges take in no tile beyond them.
        {"one tile, edges on its edges", 0, 0, 90, TileYToLat(1, 2), 2, 2, 2, 1, 1},
        {"a point inside a tile", 19.05, 47.5, 19.05, 47.5, 10, 566, 566, 358, 358},
        {"a small box", 19.0, 47.4, 19.1, 47.6, 10, 566, 566, 357, 358},
        // Across the antimeridian the columns run on past the last one.
        {"across the antimeridian", 170, -10, -170, 10, 3, 7, 8, 3, 4},
        {"west edge at 180", 180, 0, -135, 10, 3, 8, 8, 3, 3},
        {"nearly the world the long way", 10, 0, 9.99, 1, 2, 2, 5, 1, 1},
    };
    for (const Case& c : cases) {
        const TileWindow w = BboxTileWindow(c.west, c.south, c.east, c.north, c.zoom);
        EXPECT_EQ(w.zoom, c.zoom) << c.name;
        EXPECT_EQ(w.minX, c.minX) << c.name;
        EXPECT_EQ(w.maxX, c.maxX) << c.name;
        EXPECT_EQ(w.minY, c.minY) << c.name;
        EXPECT_EQ(w.maxY, c.maxY) << c.name;
    }
}

// Random boxes at low zoom levels, half of them across the antimeridian,
// some with edges exactly on tile edges: the window covers exactly the tiles
// the brute force finds, and never a column twice.
TEST(BboxTileWindow, EqualsTheTilesTheBoxCovers) {
    uint64_t state = 777;
    auto next = [&state](double lo, double hi) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return lo + (hi - lo) * (static_cast<double>(state >> 11) / 9007199254740992.0);
    };
    for (int i = 0; i < 3000; ++i) {
        const int zoom = i % 7;
        const int n = 1 << zoom;
        double west = next(-180, 180), east = next(-180, 180);
        double south = next(-80, 80), north = next(-80, 80);
        if (i % 5 == 0) west = -180.0 + 360.0 * static_cast<int>(next(0, n)) / n;  // on a column edge
        if (i % 7 == 0) east = -180.0 + 360.0 * static_cast<int>(next(0, n)) / n;
        if (i % 11 == 0) north = TileYToLat(static_cast<int>(next(0, n)), zoom);  // on a row edge
        if (i % 13 == 0) south = TileYToLat(static_cast<int>(next(0, n)) + 1, zoom);
        if (south > north) std::swap(south, north);
        if (south == north || west == east) continue;
        const TileWindow w = BboxTileWindow(west, south, east, north, zoom);
        ASSERT_LE(w.maxX - w.minX + 1, n) << i;
        ASSERT_GE(w.minY, 0) << i;
        ASSERT_LE(w.maxY, n - 1) << i;
        ASSERT_EQ(TileWindowCount(w), static_cast<int64_t>(WindowTiles(w).size())) << i;
        ASSERT_EQ(WindowTiles(w), CoveredTiles(west, south, east, north, zoom))
            << i << ": " << west << "," << south << "," << east << "," << north << " at " << zoom;
    }
}

TEST(TileWalk, DialogOrderAcrossTheAntimeridianAndZooms) {
    // Zoom 2 from column -1 to 1 (the dialog's own example), then zoom 3.
    GeoArea area;
    area.kind = GeoArea::kBbox;
    area.west = 100;
    area.east = -100;
    area.south = TileYToLat(2, 2) + 1;
    area.north = TileYToLat(1, 2) - 1;
    TileWalk walk(area, 2, 3);
    std::vector<std::tuple<int, int, int>> seen;
    std::vector<bool> columnStarts;
    TileRef t;
    while (walk.Next(&t)) {
        seen.emplace_back(t.zoom, t.x, t.y);
        columnStarts.push_back(walk.StartedColumn());
    }
    const std::vector<std::tuple<int, int, int>> expected = {
        {2, 3, 1}, {2, 0, 1},                                         // zoom 2: columns 3 (= -1), 0
        {3, 6, 2}, {3, 6, 3}, {3, 7, 2}, {3, 7, 3}, {3, 0, 2}, {3, 0, 3}, {3, 1, 2}, {3, 1, 3},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(columnStarts, (std::vector<bool>{true, true, true, false, true, false, true, false, true, false}));
}

TEST(TileWalk, CenterAreasWalkTheDialogsWindowAtEveryZoom) {
    GeoArea area;
    area.lat = 47.5;
    area.lon = 19.05;
    area.rangeKm = 100;
    TileWalk walk(area, 8, 12);
    int64_t walked = 0, expected = 0;
    TileRef t;
    int zoom = 8;
    while (walk.Next(&t)) {
        ASSERT_GE(t.zoom, zoom);
        zoom = t.zoom;
        const TileArea a = ComputeTileArea(47.5, 19.05, 100, t.zoom);
        ASSERT_GE(t.y, a.minY);
        ASSERT_LE(t.y, a.maxY);
        ++walked;
    }
    for (int z = 8; z <= 12; ++z) expected += ComputeTileArea(47.5, 19.05, 100, z).tileCount;
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(zoom, 12);
}

// Zoom 18 over the whole world is 2^36 tiles: the walk hands out its first
// ones at once (nothing is listed in advance), and counts stay exact.
TEST(TileWalk, HugeAreasStartAtOnce) {
    GeoArea area;
    area.kind = GeoArea::kBbox;
    area.west = -180;
    area.east = 180;
    area.south = -kMercatorLatLimit;
    area.north = kMercatorLatLimit;
    EXPECT_EQ(TileWindowCount(AreaTileWindow(area, 18)), int64_t{1} << 36);
    TileWalk walk(area, 18, 18);
    TileRef t;
    for (int i = 0; i < 300000; ++i) {
        ASSERT_TRUE(walk.Next(&t));
        ASSERT_EQ(t.x, i / 262144);
        ASSERT_EQ(t.y, i % 262144);
    }
}

// A box of no height on either limit of the grid keeps the one row that
// touches it: row 0 in the north, row 2^z - 1 in the south, never a row
// beyond the grid.
TEST(BboxTileWindow, BoxesOnTheMercatorLimitsKeepARowOfTheGrid) {
    const double top = kMercatorLatLimit;
    for (int zoom = kMinZoom; zoom <= kMaxZoom; ++zoom) {
        const int last = (1 << zoom) - 1;
        struct Case {
            double south, north;
            int minY, maxY;
        };
        const Case cases[] = {
            {top, top, 0, 0},
            {-top, -top, last, last},
            {top - 1e-12, top, 0, 0},
            {-top, -top + 1e-12, last, last},
            {-top, top, 0, last},
        };
        for (const Case& c : cases) {
            const TileWindow w = BboxTileWindow(-1, c.south, 1, c.north, zoom);
            EXPECT_EQ(w.minY, c.minY) << c.south << ".." << c.north << " at " << zoom;
            EXPECT_EQ(w.maxY, c.maxY) << c.south << ".." << c.north << " at " << zoom;
            EXPECT_EQ(TileWindowCount(w), static_cast<int64_t>(w.maxX - w.minX + 1) * (c.maxY - c.minY + 1));
        }
    }
}

// A center on the northern limit lies on the north edge of row 0, which puts
// the dialog's center row at -1: a small radius gives rows 0..-1, no tile,
// and the dialog's Calculate says 0. The walk hands out none either.
TEST(TileWalk, AnEmptyWindowGivesNoTiles) {
    GeoArea area;
    area.lat = kMercatorLatLimit;
    area.lon = 0;
    area.rangeKm = 5;
    for (int zoom = 0; zoom <= 11; ++zoom) {
        const TileWindow w = CenterTileWindow(area.lat, area.lon, area.rangeKm, zoom);
        ASSERT_EQ(w.minY, 0) << zoom;
        ASSERT_EQ(w.maxY, -1) << zoom;
        EXPECT_EQ(ComputeTileArea(area.lat, area.lon, area.rangeKm, zoom).tileCount, 0) << zoom;
        EXPECT_EQ(TileWindowCount(w), 0) << zoom;
        TileWalk walk(area, zoom, zoom);
        TileRef t;
        EXPECT_FALSE(walk.Next(&t)) << zoom << ": handed out " << t.zoom << "/" << t.x << "/" << t.y;
    }
    // Across zoom levels the empty ones are passed over and the walk goes on
    // with the next zoom that has tiles: zoom 12 has one row of two columns.
    TileWalk walk(area, 10, 12);
    std::vector<std::tuple<int, int, int>> seen;
    TileRef t;
    while (walk.Next(&t)) seen.emplace_back(t.zoom, t.x, t.y);
    EXPECT_EQ(seen, (std::vector<std::tuple<int, int, int>>{{12, 2048, 0}, {12, 2049, 0}}));
}

namespace {

struct WalkCheck {
    int64_t walked = 0;
    bool inGrid = true;
    bool repeated = false;
    bool outsideWindow = false;
};

// Walks one zoom level and checks each tile against the window and the grid.
WalkCheck WalkOneZoom(const GeoArea& area, int zoom, const TileWindow& window) {
    WalkCheck check;
    const int n = 1 << zoom;
    std::set<std::pair<int, int>> seen;
    TileWalk walk(area, zoom, zoom);
    TileRef t;
    while (walk.Next(&t)) {
        ++check.walked;
        if (t.zoom != zoom || t.x < 0 || t.x >= n || t.y < 0 || t.y >= n) check.inGrid = false;
        if (!seen.insert({t.x, t.y}).second) check.repeated = true;
        // The column unfolded to the first of its numbers at or after the
        // window's first column.
        const int x = window.minX + (((t.x - window.minX) % n) + n) % n;
        if (x > window.maxX || t.y < window.minY || t.y > window.maxY) check.outsideWindow = true;
    }
    return check;
}

}  // namespace

// At every latitude the options accept, both limits exactly and just inside
// them included, the walk hands out exactly the tiles the count counts, each
// inside the grid and the window, none twice; for centers with radii and for
// boxes, at every zoom (areas kept to a few thousand tiles).
TEST(TileWalk, HandsOutExactlyTheCountedTilesAtEveryLatitude) {
    const double top = kMercatorLatLimit;
    const double lats[] = {top,    std::nextafter(top, 0.0), top - 1e-12, top - 1e-9, 85, 84.9, 60,    0,
                           -1e-12, -45,  -85,  -top + 1e-12, std::nextafter(-top, 0.0), -top};
    const double lons[] = {0, -180, 180, 179.9999};
    const double radii[] = {0, 0.001, 1, 5, 40, 300, 2500, 40000};
    int64_t cases = 0;
    auto check = [&cases](const GeoArea& area, int zoom, const std::string& what) {
        const TileWindow w = AreaTileWindow(area, zoom);
        const WalkCheck walked = WalkOneZoom(area, zoom, w);
        ++cases;
        EXPECT_EQ(walked.walked, TileWindowCount(w)) << what << ": rows " << w.minY << ".." << w.maxY;
        EXPECT_TRUE(walked.inGrid) << what;
        EXPECT_FALSE(walked.repeated) << what;
        EXPECT_FALSE(walked.outsideWindow) << what;
        return !::testing::Test::HasFailure();
    };
    for (int zoom = kMinZoom; zoom <= kMaxZoom; ++zoom) {
        // Radii of up to about 40 tile widths at the equator.
        const double tileKm = 40075.0 / (1 << zoom);
        for (double lat : lats)
            for (double lon : lons)
                for (double radius : radii) {
                    if (radius > 20 * tileKm) continue;
                    GeoArea area;
                    area.lat = lat;
                    area.lon = lon;
                    area.rangeKm = radius;
                    std::ostringstream what;
                    what << std::setprecision(17) << lat << "," << lon << " r " << radius << " at " << zoom;
                    ASSERT_TRUE(check(area, zoom, what.str()));
                }
        // Boxes between pairs of those latitudes, a few tiles wide, some
        // across the antimeridian, some of no width or height.
        const double columnDeg = 360.0 / (1 << zoom);
        const std::pair<double, double> spans[] = {{-1, 1}, {179, -179}, {180, 180}, {-180, -180 + 3 * columnDeg}};
        for (double south : lats)
            for (double north : lats) {
                if (south > north || LatToTileY(south, zoom) - static_cast<double>(LatToTileY(north, zoom)) > 60)
                    continue;
                for (const auto& span : spans) {
                    GeoArea area;
                    area.kind = GeoArea::kBbox;
                    area.west = span.first;
                    area.east = span.second;
                    area.south = south;
                    area.north = north;
                    if (TileWindowCount(AreaTileWindow(area, zoom)) > 20000) continue;
                    std::ostringstream what;
                    what << std::setprecision(17) << "box " << span.first << "," << south << "," << span.second << ","
                         << north << " at " << zoom;
                    ASSERT_TRUE(check(area, zoom, what.str()));
                }
            }
    }
    EXPECT_GT(cases, 3000);

    // Across a range of zoom levels the walk hands out the sum of the counts.
    for (double lat : lats) {
        GeoArea area;
        area.lat = lat;
        area.lon = 0;
        area.rangeKm = 5;
        int64_t expected = 0;
        for (int zoom = 0; zoom <= 15; ++zoom) expected += TileWindowCount(AreaTileWindow(area, zoom));
        TileWalk walk(area, 0, 15);
        int64_t walked = 0;
        TileRef t;
        while (walk.Next(&t)) ++walked;
        EXPECT_EQ(walked, expected) << lat;
    }
}
