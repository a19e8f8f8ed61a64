// Areas by zoom: at each zoom the tiles are the union of the layers of that
// zoom, each tile once, against the union of each layer's own walk (the
// single-area walks, tested against their references elsewhere); and the
// corridor's tiles against the distance of every tile's square to the route
// computed here tile by tile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "geo/area_layers.h"
#include "geo/column_scan.h"
#include "geo/corridor.h"
#include "geo/tile_math.h"
#include "geo/tile_window.h"

namespace {

using Key = std::tuple<int, int, int>;

GeoArea Box(double w, double s, double e, double n) {
    GeoArea a;
    a.kind = GeoArea::kBbox;
    a.west = w;
    a.south = s;
    a.east = e;
    a.north = n;
    return a;
}

GeoArea Center(double lat, double lon, double km) {
    GeoArea a;
    a.kind = GeoArea::kCenter;
    a.lat = lat;
    a.lon = lon;
    a.rangeKm = km;
    return a;
}

GeoArea Triangle() {
    GeoArea a;
    a.kind = GeoArea::kPolygon;
    a.shape = std::make_shared<const GeoShape>(
        std::vector<GeoPolygon>{{{{{18.9, 47.3}, {19.3, 47.35}, {19.0, 47.7}, {18.9, 47.3}}}}});
    return a;
}

std::vector<Key> Walk(const GeoArea& area, int minZoom, int maxZoom) {
    std::vector<Key> tiles;
    TileWalk walk(area, minZoom, maxZoom);
    for (TileRef t; walk.Next(&t);) tiles.emplace_back(t.zoom, t.x, t.y);
    return tiles;
}

}  // namespace

TEST(AreaLayers, EachZoomIsTheUnionOfItsLayersEachTileOnce) {
    struct Case {
        const char* name;
        std::vector<AreaLayer> layers;
    };
    const Case cases[] = {
        {"a country and a city within it", {{Box(16, 45.7, 23, 48.6), 5, 9}, {Center(47.5, 19.05, 8), 9, 12}}},
        {"overlapping boxes at the same zooms", {{Box(10, 40, 20, 50), 6, 8}, {Box(15, 45, 25, 55), 6, 8}}},
        {"a box across the antimeridian and one beside it",
         {{Box(170, -20, -170, -10), 4, 7}, {Box(-175, -30, -160, -15), 5, 7}}},
        {"two places far apart", {{Box(2, 48, 3, 49), 7, 9}, {Box(139, 35, 140, 36), 7, 9}}},
        {"a polygon and a box", {{Triangle(), 9, 12}, {Box(19.0, 47.45, 19.1, 47.55), 11, 13}}},
        {"a gap of zooms between the layers", {{Box(0, 0, 1, 1), 3, 4}, {Box(0, 0, 1, 1), 7, 8}}},
    };
    for (const Case& c : cases) {
        const GeoArea area = LayeredArea(c.layers);
        const int minZoom = area.layers->MinZoom(), maxZoom = area.layers->MaxZoom();
        std::set<Key> expected;
        for (const AreaLayer& layer : c.layers) {
            const std::vector<Key> own = Walk(layer.area, layer.minZoom, layer.maxZoom);
            expected.insert(own.begin(), own.end());
        }
        const std::vector<Key> walked = Walk(area, minZoom, maxZoom);
        const std::set<Key> unique(walked.begin(), walked.end());
        EXPECT_EQ(unique.size(), walked.size()) << c.name << ": a tile walked twice";
        EXPECT_EQ(unique, expected) << c.name;
        // The count and the first tile agree with the walk, zoom by zoom, and
        // each column is walked in one go.
        for (int z = minZoom; z <= maxZoom; ++z) {
            std::vector<Key> ofZoom;
            for (const Key& k : walked)
                if (std::get<0>(k) == z) ofZoom.push_back(k);
            const ZoomTiles counted = AreaZoomTiles(area, z);
            EXPECT_EQ(counted.count, static_cast<int64_t>(ofZoom.size())) << c.name << " zoom " << z;
            if (ofZoom.empty()) continue;
            EXPECT_EQ(Key(z, counted.first.x, counted.first.y), ofZoom.front()) << c.name << " zoom " << z;
            EXPECT_EQ(counted.lastX, std::get<1>(ofZoom.back())) << c.name << " zoom " << z;
            std::set<int> done;
            for (size_t i = 0; i < ofZoom.size(); ++i) {
                const int x = std::get<1>(ofZoom[i]);
                if (i > 0 && std::get<1>(ofZoom[i - 1]) == x) continue;
                EXPECT_TRUE(done.insert(x).second) << c.name << " zoom " << z << ": column " << x << " walked twice";
            }
        }
        int64_t total = 0;
        for (int z = minZoom; z <= maxZoom; ++z) total += AreaZoomTiles(area, z).count;
        EXPECT_EQ(total, static_cast<int64_t>(expected.size())) << c.name;
    }
}

TEST(AreaLayers, UnionWindowStartsAfterTheWidestGap) {
    struct Case {
        std::vector<ColumnArc> arcs;
        int minX, maxX;
    };
    // Zoom 4: 16 columns.
    const Case cases[] = {
        {{{3, 5}}, 3, 5},                       // one arc as it is
        {{{14, 17}}, 14, 17},                   // across the antimeridian, as it is
        {{{3, 5}, {4, 9}}, 3, 9},               // overlapping
        {{{3, 5}, {6, 9}}, 3, 9},               // adjacent
        {{{1, 2}, {13, 14}}, 13, 18},           // the widest gap lies between them, not round the back
        {{{1, 2}, {5, 6}}, 1, 6},               // the widest gap round the back
        {{{14, 17}, {3, 4}}, 14, 20},           // one across, one beyond it
        {{{0, 15}, {3, 4}}, 0, 15},             // the whole world
        {{{-2, 1}, {0, 3}}, 14, 19},            // a window west of column 0 folds round
        {{}, 0, -1},                            // nothing
    };
    for (const Case& c : cases) {
        const TileWindow w = UnionWindow(c.arcs, 4, 0, 15);
        EXPECT_EQ(w.minX, c.minX) << c.arcs.size() << " arcs from " << (c.arcs.empty() ? 0 : c.arcs[0].first);
        EXPECT_EQ(w.maxX, c.maxX) << c.arcs.size() << " arcs from " << (c.arcs.empty() ? 0 : c.arcs[0].first);
    }
}

namespace {

// The distance from point p to segment a-b.
double PointSegment(double px, double py, double ax, double ay, double bx, double by) {
    const double ex = bx - ax, ey = by - ay, l2 = ex * ex + ey * ey;
    const double t = l2 == 0 ? 0 : std::max(0.0, std::min(1.0, ((px - ax) * ex + (py - ay) * ey) / l2));
    return std::hypot(px - (ax + t * ex), py - (ay + t * ey));
}

bool Crosses(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy) {
    const auto side = [](double ox, double oy, double px, double py, double qx, double qy) {
        return (px - ox) * (qy - oy) - (py - oy) * (qx - ox);
    };
    return side(ax, ay, bx, by, cx, cy) * side(ax, ay, bx, by, dx, dy) <= 0 &&
           side(cx, cy, dx, dy, ax, ay) * side(cx, cy, dx, dy, bx, by) <= 0;
}

// The distance from the closed square [x0, x0 + 1] x [y0, y0 + 1] to segment a-b.
double SquareSegment(double x0, double y0, double ax, double ay, double bx, double by) {
    const double x1 = x0 + 1, y1 = y0 + 1;
    if (ax >= x0 && ax <= x1 && ay >= y0 && ay <= y1) return 0;
    const double cx[4] = {x0, x1, x1, x0}, cy[4] = {y0, y0, y1, y1};
    double best = 1e300;
    for (int i = 0; i < 4; ++i) {
        const int j = (i + 1) % 4;
        if (Crosses(ax, ay, bx, by, cx[i], cy[i], cx[j], cy[j])) return 0;
        best = std::min({best, PointSegment(cx[i], cy[i], ax, ay, bx, by), PointSegment(ax, ay, cx[i], cy[i], cx[j], cy[j]),
                         PointSegment(bx, by, cx[i], cy[i], cx[j], cy[j])});
    }
    return best;
}

}  // namespace

TEST(Corridor, TilesAreThoseWithinTheDistanceOfAPiece) {
    struct Case {
        const char* name;
        std::vector<GeoLine> lines;
        double metres;
        int zoom;
    };
    const Case cases[] = {
        {"a diagonal", {{{19.0, 47.5}, {19.3, 47.58}}}, 2000, 13},
        {"a bend and a second line", {{{8.5, 46.9}, {8.7, 47.0}, {8.65, 47.2}}, {{8.9, 47.1}, {8.95, 47.1}}}, 1500, 12},
        {"a line along a parallel", {{{-3.0, 40.0}, {-2.0, 40.0}}}, 800, 12},
        {"a line along a meridian", {{{25.0, 60.0}, {25.0, 60.3}}}, 3000, 11},
        {"a point", {{{12.5, 41.9}}}, 5000, 12},
        {"no buffer", {{{2.2, 48.8}, {2.5, 48.9}}}, 0, 12},
        {"near the antimeridian", {{{179.95, -17.0}, {179.99, -16.9}}}, 9000, 11},
    };
    for (const Case& c : cases) {
        auto corridor = std::make_shared<const GeoCorridor>(c.lines, c.metres);
        const double n = std::ldexp(1.0, c.zoom);
        // The reference: every tile of a generous box, its distance to every piece.
        std::set<Key> expected;
        const int grid = GridSize(c.zoom);
        for (const GeoCorridor::Piece& p : corridor->Pieces()) {
            const double r = p.radius * n;
            const int x0 = static_cast<int>(std::floor(std::min(p.ax, p.bx) * n - r)) - 2;
            const int x1 = static_cast<int>(std::floor(std::max(p.ax, p.bx) * n + r)) + 2;
            const int y0 = static_cast<int>(std::floor(std::min(p.ay, p.by) * n - r)) - 2;
            const int y1 = static_cast<int>(std::floor(std::max(p.ay, p.by) * n + r)) + 2;
            for (int x = x0; x <= x1; ++x)
                for (int y = std::max(0, y0); y <= std::min(grid - 1, y1); ++y)
                    if (SquareSegment(x, y, p.ax * n, p.ay * n, p.bx * n, p.by * n) <= r * (1 + 1e-12))
                        expected.emplace(c.zoom, WrapColumn(x, c.zoom), y);
        }
        GeoArea area;
        area.kind = GeoArea::kCorridor;
        area.corridor = corridor;
        const std::vector<Key> walked = Walk(area, c.zoom, c.zoom);
        const std::set<Key> unique(walked.begin(), walked.end());
        EXPECT_EQ(unique.size(), walked.size()) << c.name;
        EXPECT_EQ(unique, expected) << c.name;
        EXPECT_EQ(AreaZoomTiles(area, c.zoom).count, static_cast<int64_t>(expected.size())) << c.name;
        EXPECT_GT(expected.size(), 0u) << c.name;
    }
}

TEST(Corridor, DistanceIsOnTheGround) {
    // At 60 degrees a degree of longitude is half as long as at the equator:
    // the same buffer spans twice the tiles across. A piece's radius is the
    // distance over the ground's length of the grid at its latitude.
    const double ground = 2 * 3.141592653589793 * kEarthMeanRadiusMetres;
    const GeoCorridor equator({{{10.0, 0.0}, {10.001, 0.0}}}, 10000);
    const GeoCorridor north({{{10.0, 60.0}, {10.001, 60.0}}}, 10000);
    EXPECT_NEAR(equator.Pieces()[0].radius, 10000 / ground, 1e-15);
    EXPECT_NEAR(north.Pieces()[0].radius, 10000 / ground / 0.5, 1e-12);
    // An edge is cut where its latitude runs on: 0.35 degrees into 35 pieces.
    const GeoCorridor tall({{{10.0, 50.0}, {10.2, 50.35}}}, 100);
    EXPECT_EQ(tall.Pieces().size(), 35u);
}
