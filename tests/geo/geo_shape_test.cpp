// The tiles a polygon area meets, checked against a brute force that looks at
// every tile on its own (an edge through the tile's open square, or the
// square's middle inside by the even-odd rule), and the walk over them: its
// order, its flags and its counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "geo/geo_shape.h"
#include "geo/tile_math.h"
#include "geo/tile_window.h"

namespace {

using Tile = std::tuple<int, int, int>;  // zoom, column, row
using Tiles = std::set<Tile>;

// A ring from its corners, closed by repeating the first.
GeoRing Closed(std::vector<GeoPoint> corners) {
    corners.push_back(corners.front());
    return corners;
}

GeoRing Box(double west, double south, double east, double north) {
    return Closed({{west, south}, {east, south}, {east, north}, {west, north}});
}

GeoArea AreaOf(const std::vector<GeoPolygon>& polygons) {
    GeoArea area;
    area.kind = GeoArea::kPolygon;
    area.shape = std::make_shared<const GeoShape>(polygons);
    return area;
}

// Whether segment a-b has a part of some length inside the open box (Liang-Barsky with
// strict bounds).
bool SegmentEntersOpenBox(GeoPoint a, GeoPoint b, double x0, double x1, double y0, double y1) {
    double lo = 0, hi = 1;
    const double d[2] = {b.lon - a.lon, b.lat - a.lat};
    const double start[2] = {a.lon, a.lat};
    const double low[2] = {x0, y0}, high[2] = {x1, y1};
    for (int k = 0; k < 2; ++k) {
        if (d[k] == 0) {
            if (!(low[k] < start[k] && start[k] < high[k])) return false;
            continue;
        }
        double t0 = (low[k] - start[k]) / d[k], t1 = (high[k] - start[k]) / d[k];
        if (t0 > t1) std::swap(t0, t1);
        lo = std::max(lo, t0);
        hi = std::min(hi, t1);
    }
    return lo < hi;
}

// Even-odd over all rings, by a ray to the east.
bool Inside(const GeoPolygon& polygon, double x, double y) {
    bool inside = false;
    for (const GeoRing& ring : polygon.rings)
        for (size_t i = 0; i + 1 < ring.size(); ++i) {
            const GeoPoint& a = ring[i];
            const GeoPoint& b = ring[i + 1];
            if ((a.lat > y) != (b.lat > y) && x < a.lon + (y - a.lat) * (b.lon - a.lon) / (b.lat - a.lat))
                inside = !inside;
        }
    return inside;
}

bool TileMeets(const std::vector<GeoPolygon>& polygons, int zoom, int x, int y) {
    const double x0 = TileXToLon(x, zoom), x1 = TileXToLon(x + 1, zoom);
    const double y0 = TileYToLat(y + 1, zoom), y1 = TileYToLat(y, zoom);
    for (const GeoPolygon& polygon : polygons) {
        for (const GeoRing& ring : polygon.rings)
            for (size_t i = 0; i + 1 < ring.size(); ++i)
                if (SegmentEntersOpenBox(ring[i], ring[i + 1], x0, x1, y0, y1)) return true;
        // No edge inside: the square is wholly in or wholly out.
        if (Inside(polygon, (x0 + x1) / 2, (y0 + y1) / 2)) return true;
    }
    return false;
}

// Every tile near each polygon (one tile of margin around its own extent),
// looked at one by one.
Tiles Reference(const std::vector<GeoPolygon>& polygons, int zoom) {
    Tiles tiles;
    const int n = 1 << zoom;
    for (const GeoPolygon& polygon : polygons) {
        double west = 180, east = -180, south = 90, north = -90;
        for (const GeoRing& ring : polygon.rings)
            for (const GeoPoint& p : ring) {
                west = std::min(west, p.lon);
                east = std::max(east, p.lon);
                south = std::min(south, p.lat);
                north = std::max(north, p.lat);
            }
        const int x0 = std::max(0, LonToTileX(west, zoom) - 1), x1 = std::min(n - 1, LonToTileX(east, zoom) + 1);
        const int y0 = std::max(0, LatToTileY(std::min(north, 85.06), zoom) - 1);
        const int y1 = std::min(n - 1, LatToTileY(std::max(south, -85.06), zoom) + 1);
        for (int x = x0; x <= x1; ++x)
            for (int y = y0; y <= y1; ++y)
                if (TileMeets(polygons, zoom, x, y)) tiles.insert({zoom, x, y});
    }
    return tiles;
}

// One zoom's walk, with what the walk must keep to checked on the way: the
// window's column order, each column once and north to south, the flags.
struct Walked {
    Tiles tiles;
    std::vector<Tile> order;
    std::string fault;
};

Walked Walk(const GeoArea& area, int zoom) {
    Walked w;
    const TileWindow window = AreaTileWindow(area, zoom);
    const int n = 1 << zoom;
    TileWalk walk(area, zoom, zoom);
    TileRef t;
    int lastColumn = window.minX - 1, lastRow = -1;
    while (walk.Next(&t)) {
        const int column = window.minX + (((t.x - window.minX) % n) + n) % n;  // unfolded
        const bool newColumn = column != lastColumn;
        std::ostringstream at;
        at << t.zoom << "/" << t.x << "/" << t.y;
        if (t.zoom != zoom) w.fault = at.str() + ": another zoom";
        if (newColumn && column < lastColumn) w.fault = at.str() + ": a column out of order";
        if (!newColumn && t.y <= lastRow) w.fault = at.str() + ": rows not north to south";
        if (walk.StartedColumn() != newColumn) w.fault = at.str() + ": StartedColumn wrong";
        if (walk.StartedZoom() != w.order.empty()) w.fault = at.str() + ": StartedZoom wrong";
        if (column > window.maxX || t.y < window.minY || t.y > window.maxY) w.fault = at.str() + ": outside the window";
        if (!w.tiles.insert({t.zoom, t.x, t.y}).second) w.fault = at.str() + ": twice";
        w.order.push_back({t.zoom, t.x, t.y});
        lastColumn = column;
        lastRow = t.y;
    }
    return w;
}

// The walk equals the reference, and the per-zoom numbers the dry run prints
// equal what the walk handed out.
void ExpectWalkMatchesReference(const std::vector<GeoPolygon>& polygons, int zoom, const std::string& name) {
    const GeoArea area = AreaOf(polygons);
    const Walked walked = Walk(area, zoom);
    EXPECT_EQ(walked.fault, "") << name << " at " << zoom;
    const Tiles expected = Reference(polygons, zoom);
    EXPECT_EQ(walked.tiles, expected) << name << " at " << zoom << ": walked " << walked.tiles.size()
                                      << ", reference " << expected.size();
    const ZoomTiles z = AreaZoomTiles(area, zoom);
    ASSERT_EQ(z.count, static_cast<int64_t>(walked.order.size())) << name << " at " << zoom;
    if (walked.order.empty()) return;
    EXPECT_EQ(std::get<1>(walked.order.front()), z.firstX) << name;
    EXPECT_EQ(std::get<1>(walked.order.back()), z.lastX) << name;
    EXPECT_EQ(std::make_tuple(z.first.zoom, z.first.x, z.first.y), walked.order.front()) << name;
    int minY = 1 << 30, maxY = -1;
    for (const Tile& t : walked.order) {
        minY = std::min(minY, std::get<2>(t));
        maxY = std::max(maxY, std::get<2>(t));
    }
    EXPECT_EQ(z.minY, minY) << name;
    EXPECT_EQ(z.maxY, maxY) << name;
}

Tiles BoxTiles(double west, double south, double east, double north, int zoom) {
    Tiles tiles;
    const TileWindow w = BboxTileWindow(west, south, east, north, zoom);
    for (int x = w.minX; x <= w.maxX; ++x)
        for (int y = w.minY; y <= w.maxY; ++y) tiles.insert({zoom, WrapColumn(x, zoom), y});
    return tiles;
}

}  // namespace

// Shapes with tiles known by hand: some that must be fetched, some of the
// box around the shape that must not (the notch of a U, a hole, the far
// corner of a triangle, the gap between two polygons), and at every zoom
// from 0 to 10 the same tiles as the brute force.
TEST(GeoShape, KnownShapesMeetTheirTiles) {
    // The tile (2, 2, 1) exactly: lon 0..90, lat 0..66.51.
    const double tileNorth = TileYToLat(1, 2);
    // A tiny square well inside tile (18, 148000, 90000) and so inside one
    // tile at every zoom.
    const double tw = TileXToLon(148001, 18) - TileXToLon(148000, 18);
    const double tinyWest = TileXToLon(148000, 18) + 0.3 * tw;
    const double tinyNorth = TileYToLat(90000, 18) - 0.3 * (TileYToLat(90000, 18) - TileYToLat(90001, 18));
    const double tinySouth = TileYToLat(90001, 18) + 0.3 * (TileYToLat(90000, 18) - TileYToLat(90001, 18));
    struct Case {
        const char* name;
        std::vector<GeoPolygon> polygons;
        int zoom;
        int64_t count;  // -1: not known by hand
        std::vector<Tile> in, out;
    };
    const Case cases[] = {
        {"a square", {{{Box(10, 10, 20, 20)}}}, 5, 4, {{5, 16, 14}, {5, 17, 15}},
         {{5, 15, 14}, {5, 18, 14}, {5, 17, 13}}},
        {"a triangle", {{{Closed({{0, 0}, {40, 0}, {0, 40}})}}}, 4, -1, {{4, 8, 7}, {4, 9, 7}, {4, 8, 6}},
         {{4, 9, 6}}},
        {"a square with a hole", {{{Box(0, 0, 40, 40), Box(10, 10, 30, 30)}}}, 5, -1, {{5, 16, 15}, {5, 19, 13}},
         {{5, 17, 14}}},
        // The hole given first, the outer ring wound the other way: the same.
        {"the hole first", {{{Box(10, 10, 30, 30), Closed({{0, 0}, {0, 40}, {40, 40}, {40, 0}})}}}, 5, -1,
         {{5, 16, 15}}, {{5, 17, 14}}},
        {"a multipolygon", {{{Box(0, 0, 5, 5)}}, {{Box(30, 30, 35, 35)}}}, 5, 5,
         {{5, 16, 15}, {5, 18, 13}, {5, 19, 12}},
         {{5, 17, 14}, {5, 16, 12}, {5, 19, 15}}},
        // The notch of the U (lon 10..20, lat 10..30) holds column 34's rows
        // 26 to 29 at zoom 6: in the box, not in the U.
        {"a U",
         {{{Closed({{0, 0}, {30, 0}, {30, 30}, {20, 30}, {20, 10}, {10, 10}, {10, 30}, {0, 30}})}}},
         6,
         32,
         {{6, 34, 30}, {6, 33, 26}, {6, 35, 26}},
         {{6, 34, 26}, {6, 34, 27}, {6, 34, 28}, {6, 34, 29}}},
        // Every edge on a tile edge: the tile itself, none of its neighbours.
        {"edges on tile edges", {{{Box(0, 0, 90, tileNorth)}}}, 2, 1, {{2, 2, 1}},
         {{2, 1, 1}, {2, 3, 1}, {2, 2, 0}, {2, 2, 2}}},
        {"edges on tile edges, two zooms on", {{{Box(0, 0, 90, tileNorth)}}}, 4, 16, {{4, 8, 4}, {4, 11, 7}},
         {{4, 7, 4}, {4, 12, 4}, {4, 8, 3}, {4, 8, 8}}},
        // Inside the box around it: a meridian edge on the edge between
        // columns 1 and 2 that reaches into row 1, a parallel edge on the
        // equator, a corner on a tile corner.
        {"edges on tile edges inside the box",
         {{{Closed({{-90, -40}, {90, -40}, {90, 40}, {0, 40}, {0, 0}, {-90, 0}})}}},
         2,
         3,
         {{2, 1, 2}, {2, 2, 1}, {2, 2, 2}},
         {{2, 1, 1}}},
        // A corner on a tile corner and an edge along a row edge.
        {"a triangle on the equator", {{{Closed({{0, 0}, {45, 0}, {0, 45}})}}}, 3, -1, {{3, 4, 3}},
         {{3, 4, 4}, {3, 3, 3}, {3, 3, 4}}},
        {"a tiny square", {{{Box(tinyWest, tinySouth, tinyWest + 0.3 * tw, tinyNorth)}}}, 18, 1, {{18, 148000, 90000}},
         {}},
        {"a tiny square at zoom 3", {{{Box(tinyWest, tinySouth, tinyWest + 0.3 * tw, tinyNorth)}}}, 3, 1,
         {{3, 148000 >> 15, 90000 >> 15}}, {}},
        // Split at the antimeridian into two polygons.
        {"across the antimeridian", {{{Box(170, -10, 180, 10)}}, {{Box(-180, -10, -170, 10)}}}, 3, 4,
         {{3, 7, 3}, {3, 0, 4}}, {{3, 6, 3}, {3, 1, 3}}},
    };
    for (const Case& c : cases) {
        const GeoArea area = AreaOf(c.polygons);
        const Walked walked = Walk(area, c.zoom);
        EXPECT_EQ(walked.fault, "") << c.name;
        if (c.count >= 0) {
            EXPECT_EQ(static_cast<int64_t>(walked.tiles.size()), c.count) << c.name;
        }
        for (const Tile& t : c.in)
            EXPECT_EQ(walked.tiles.count(t), 1u) << c.name << ": " << std::get<1>(t) << "/" << std::get<2>(t);
        // What is left out lies in the box around the shape, or beside it.
        for (const Tile& t : c.out)
            EXPECT_EQ(walked.tiles.count(t), 0u) << c.name << ": " << std::get<1>(t) << "/" << std::get<2>(t);
        for (int zoom = 0; zoom <= 10; ++zoom) ExpectWalkMatchesReference(c.polygons, zoom, c.name);
        ExpectWalkMatchesReference(c.polygons, c.zoom, c.name);
    }
}

// The usual split form across the antimeridian gets the tiles of the box
// across it, in its order: from the western part east across 180.
TEST(GeoShape, TheSplitFormWalksAcrossTheAntimeridian) {
    const GeoArea area = AreaOf({{{Box(170, -10, 180, 10)}}, {{Box(-180, -10, -170, 10)}}});
    EXPECT_GT(area.shape->West(), area.shape->East());
    for (int zoom = 0; zoom <= 9; ++zoom) {
        const Walked walked = Walk(area, zoom);
        EXPECT_EQ(walked.fault, "") << zoom;
        EXPECT_EQ(walked.tiles, BoxTiles(170, -10, -170, 10, zoom)) << zoom;
    }
    const Walked z3 = Walk(area, 3);
    EXPECT_EQ(z3.order, (std::vector<Tile>{{3, 7, 3}, {3, 7, 4}, {3, 0, 3}, {3, 0, 4}}));
    const ZoomTiles t = AreaZoomTiles(area, 3);
    EXPECT_EQ(std::make_tuple(t.count, t.firstX, t.lastX, t.minY, t.maxY), std::make_tuple(int64_t{4}, 7, 0, 3, 4));
    // One polygon on one side only, touching 180: a box of its own.
    const GeoArea east = AreaOf({{{Box(170, -10, 180, 10)}}});
    EXPECT_LT(east.shape->West(), east.shape->East());
}

// Latitudes beyond the Web-Mercator limit are cut at the grid's edge: the
// tiles are those of the part inside it.
TEST(GeoShape, BeyondTheMercatorLimitTheAreaIsCut) {
    const std::vector<GeoPolygon> polar = {{{Closed({{-30, 60}, {30, 60}, {30, 90}, {-30, 90}})}}};
    for (int zoom = 0; zoom <= 8; ++zoom) {
        const Walked walked = Walk(AreaOf(polar), zoom);
        EXPECT_EQ(walked.fault, "") << zoom;
        EXPECT_EQ(walked.tiles, BoxTiles(-30, 60, 30, kMercatorLatLimit, zoom)) << zoom;
    }
}

// Random star-shaped polygons, some with a hole, some with corners moved onto
// tile edges and tile corners, at zoom levels 0 to 9: the walk equals the
// brute force, tile for tile.
TEST(GeoShape, RandomPolygonsEqualTheBruteForce) {
    uint64_t state = 4242;
    auto next = [&state](double lo, double hi) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return lo + (hi - lo) * (static_cast<double>(state >> 11) / 9007199254740992.0);
    };
    int checked = 0;
    for (int i = 0; i < 2500; ++i) {
        const int zoom = i % 10;
        const int n = 1 << zoom;
        const double tile = 360.0 / n;
        const double cx = next(-170, 170), cy = next(-70, 70);
        const double radius = std::min(60.0, tile * next(0.2, 8));
        const int corners = 5 + static_cast<int>(next(0, 8));
        auto star = [&](double rmin, double rmax, bool snap) {
            std::vector<GeoPoint> points;
            for (int k = 0; k < corners; ++k) {
                const double angle = 2 * 3.141592653589793 * (k + next(0, 0.5)) / corners;
                const double r = radius * next(rmin, rmax);
                GeoPoint p{cx + r * std::cos(angle), cy + r * std::sin(angle) * 0.7};
                if (snap && next(0, 1) < 0.4)
                    p.lon = TileXToLon(static_cast<int>(std::lround((p.lon + 180) / tile)), zoom);
                if (snap && next(0, 1) < 0.4) p.lat = TileYToLat(LatToTileY(p.lat, zoom), zoom);
                points.push_back(p);
            }
            return Closed(points);
        };
        GeoPolygon polygon;
        polygon.rings.push_back(star(0.6, 1.0, i % 3 != 0));
        if (i % 4 == 1) polygon.rings.push_back(star(0.05, 0.3, false));
        bool inRange = true;
        for (const GeoRing& ring : polygon.rings)
            for (const GeoPoint& p : ring) inRange = inRange && std::fabs(p.lon) <= 180 && std::fabs(p.lat) <= 85;
        if (!inRange) continue;
        std::vector<GeoPolygon> polygons = {polygon};
        if (i % 5 == 2) polygons.push_back({{Box(cx + radius * 1.2, cy - radius * 0.2, cx + radius * 1.6, cy)}});
        std::ostringstream name;
        name << "case " << i;
        ExpectWalkMatchesReference(polygons, zoom, name.str());
        ++checked;
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(checked, 1500);
}

// Across a range of zooms the walk goes zoom by zoom and hands out the sum of
// the per-zoom counts; a zoom begins with StartedZoom.
TEST(GeoShape, AZoomRangeWalksEveryZoomInTurn) {
    const GeoArea area =
        AreaOf({{{Closed({{0, 0}, {30, 0}, {30, 30}, {20, 30}, {20, 10}, {10, 10}, {10, 30}, {0, 30}})}}});
    TileWalk walk(area, 2, 9);
    int64_t walked = 0, expected = 0;
    int zoom = 1, zoomStarts = 0;
    TileRef t;
    while (walk.Next(&t)) {
        ASSERT_GE(t.zoom, zoom);
        if (walk.StartedZoom()) {
            ++zoomStarts;
            EXPECT_GT(t.zoom, zoom);
        }
        zoom = t.zoom;
        ++walked;
    }
    for (int z = 2; z <= 9; ++z) expected += AreaZoomTiles(area, z).count;
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(zoomStarts, 8);
}

// A country-sized polygon at zoom 18 (some ten million tiles): the count is
// exact without listing them, and the walk hands out its first tiles at once,
// column by column.
TEST(GeoShape, ACountryAtZoom18) {
    const GeoArea area = AreaOf({{{Closed({{16.1, 45.7}, {22.9, 46.2}, {22.0, 48.6}, {17.0, 48.1}})}}});
    const ZoomTiles tiles = AreaZoomTiles(area, 18);
    const TileWindow box = AreaTileWindow(area, 18);
    EXPECT_GT(tiles.count, TileWindowCount(box) / 2);
    EXPECT_LT(tiles.count, TileWindowCount(box));
    TileWalk walk(area, 18, 18);
    TileRef t;
    ASSERT_TRUE(walk.Next(&t));
    EXPECT_EQ(std::make_tuple(t.zoom, t.x, t.y), std::make_tuple(18, tiles.first.x, tiles.first.y));
    for (int i = 0; i < 200000; ++i) ASSERT_TRUE(walk.Next(&t));
    EXPECT_GT(t.x, tiles.firstX);
}
