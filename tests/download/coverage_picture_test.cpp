// The coverage picture's pixels before encoding: many tiles to a pixel, the
// columns past the antimeridian, and the outlines of a circle and a polygon,
// each against the test's own projection.
#include <gtest/gtest.h>

#include "download/coverage_picture.h"

#include "geo/area_layers.h"
#include "geo/corridor.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/download/verify_fixtures.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The fractional tile column of a longitude in a grid n tiles wide. It does not wrap: 190 degrees
// at n = 64 gives 65.8, past the grid's edge, which the antimeridian test relies on.
double TileX(double lon, int n) { return (lon + 180) / 360 * n; }
// The fractional Web Mercator tile row, counted from the north: the equator gives n / 2, and rows
// grow southwards, so a box's northern edge gives its smallest row.
double TileY(double lat, int n) { return (1 - std::log(std::tan(kPi / 4 + lat * kPi / 360)) / kPi) / 2 * n; }

// Reads a pixel by its place within a panel: the panel's left and top shift it into the whole
// picture, stored row by row. Nothing is checked, so x and y must stay below the panel's width and
// height.
uint8_t At(const CoveragePicture& p, const CoveragePanel& panel, int x, int y) {
    return p.Pixels()[static_cast<size_t>(panel.top + y) * p.Width() + panel.left + x];
}

// The latitudes are those where the Mercator square ends: TileY gives 0 and n there, so the box
// covers every tile of a zoom.
GeoArea World() {
    GeoArea area;
    area.kind = GeoArea::kBbox;
    area.west = -180;
    area.east = 180;
    area.south = -85.0511287798066;
    area.north = 85.0511287798066;
    return area;
}

// Zoom 11 of the world is 2048 tiles a side: two to a pixel's side, and a
// pixel shows the worst of its four.
TEST(CoveragePicture, ManyTilesToAPixelShowTheWorstOfThem) {
    CoveragePicture picture(World(), 11, 11);
    ASSERT_EQ(picture.Panels().size(), 1u);
    const CoveragePanel& panel = picture.Panels()[0];
    EXPECT_EQ(panel.tilesPerPixel, 2);
    EXPECT_EQ(panel.block, 1);
    EXPECT_EQ(picture.Width(), 1024);
    EXPECT_EQ(picture.Height(), 1024);
    // The lists may be shorter than four: tiles left out are never marked, and the pixel must then
    // take the worst of those that were.
    const struct {
        int pixelX, pixelY;
        std::vector<StoredTile> four;  // tiles (2x, 2y), (2x+1, 2y), (2x, 2y+1), (2x+1, 2y+1)
    } cases[] = {
        {0, 0, {StoredTile::kValid, StoredTile::kValid, StoredTile::kValid, StoredTile::kValid}},
        {10, 3, {StoredTile::kValid, StoredTile::kMissing, StoredTile::kValid, StoredTile::kValid}},
        {11, 3, {StoredTile::kInvalid, StoredTile::kMissing, StoredTile::kValid}},
        {500, 700, {StoredTile::kValid, StoredTile::kValid, StoredTile::kValid, StoredTile::kInvalid}},
        {1023, 1023, {StoredTile::kMissing}},
    };
    // The index i walks the pixel's two by two tiles row by row: for pixel (10, 3), i = 1 marks
    // tile (21, 6) as missing and i = 2 marks tile (20, 7) as valid.
    for (const auto& c : cases)
        for (size_t i = 0; i < c.four.size(); ++i)
            picture.Mark(TileRef{11, 2 * c.pixelX + static_cast<int>(i % 2), 2 * c.pixelY + static_cast<int>(i / 2)},
                         c.four[i]);
    for (const auto& c : cases) {
        // Worst first: invalid, missing, valid.
        uint8_t want = kCoverageValid;
        for (StoredTile s : c.four) {
            // Missing replaces only valid, while invalid replaces either, so the order of the
            // tiles does not matter: invalid, missing, valid stays invalid.
            if (s == StoredTile::kMissing && want == kCoverageValid) want = kCoverageMissing;
            if (s == StoredTile::kInvalid) want = kCoverageInvalid;
        }
        EXPECT_EQ(At(picture, panel, c.pixelX, c.pixelY), want) << c.pixelX << "," << c.pixelY;
    }
    EXPECT_EQ(At(picture, panel, 1, 0), kCoverageOutside) << "no tile of it marked";
    // Five cases colour one pixel each and no outline is drawn, so any further coloured pixel
    // means that a mark spilled into a neighbour.
    EXPECT_EQ(std::count(picture.Pixels().begin(), picture.Pixels().end(), kCoverageOutside), 1024 * 1024 - 5);
}

// Across the antimeridian the window's columns run past 2^z; the walk's
// tiles come folded into the grid and land in the window's own columns.
TEST(CoveragePicture, TilesPastTheAntimeridianLandEastOfIt) {
    GeoArea box;
    box.kind = GeoArea::kBbox;
    box.west = 170;
    box.east = -170;
    box.south = -20;
    box.north = -10;
    const int zoom = 6, n = 64;
    CoveragePicture picture(box, zoom, zoom);
    const CoveragePanel& panel = picture.Panels()[0];
    // The eastern edge is given as 190, not -170, to keep the columns rising: 62.2 and 65.8 floor
    // to 62 and 65. Columns 64 and 65 are the grid's 0 and 1.
    const int minX = static_cast<int>(std::floor(TileX(170, n))), maxX = static_cast<int>(std::floor(TileX(190, n)));
    const int minY = static_cast<int>(std::floor(TileY(-10, n))), maxY = static_cast<int>(std::floor(TileY(-20, n)));
    ASSERT_EQ(panel.window.minX, minX);
    ASSERT_EQ(panel.window.maxX, maxX);
    // A tile's square is at most 16 pixels a side, and less where the longer side of the window
    // would pass 256 pixels. Here four columns by three rows would allow 64, so 16 holds.
    const int block = std::min(16, 256 / std::max(maxX - minX + 1, maxY - minY + 1));
    ASSERT_EQ(panel.block, block);
    const std::set<verifytest::Key> tiles = verifytest::Tiles(box, zoom, zoom);
    // Tiles in the western half of the grid are the ones past the antimeridian. Giving them
    // another state than the rest makes a tile drawn on the wrong side show by its colour.
    for (const auto& k : tiles)
        picture.Mark(TileRef{zoom, std::get<1>(k), std::get<2>(k)},
                     std::get<1>(k) < n / 2 ? StoredTile::kInvalid : StoredTile::kValid);
    for (const auto& k : tiles) {
        // Undoes the fold: column 0 lies left of minX = 62, so it becomes 64, the window's third
        // column, and its middle is at pixel 2 * 16 + 8 = 40.
        const int x = std::get<1>(k) < minX ? std::get<1>(k) + n : std::get<1>(k);
        const uint8_t want = std::get<1>(k) < n / 2 ? kCoverageInvalid : kCoverageValid;
        // The middle of its square, away from any outline.
        EXPECT_EQ(At(picture, panel, (x - minX) * block + block / 2, (std::get<2>(k) - minY) * block + block / 2), want)
            << std::get<1>(k) << "," << std::get<2>(k);
    }
    const auto invalid = std::count(picture.Pixels().begin(), picture.Pixels().end(), kCoverageInvalid);
    const auto valid = std::count(picture.Pixels().begin(), picture.Pixels().end(), kCoverageValid);
    // Holds only if each tile fills a whole square of its own: overlapping squares or one cut off
    // at the edge would lower the sum.
    EXPECT_EQ(invalid + valid, static_cast<long>(tiles.size()) * block * block);
    EXPECT_GT(invalid, 0);
    EXPECT_GT(valid, 0);
}

// Every outline pixel lies within a pixel of the curve, in the test's own
// projection, and the curve is drawn all along: each point of it has an
// outline pixel within a pixel.
void ExpectOutlineFollows(const CoveragePicture& picture, const CoveragePanel& panel,
                          const std::vector<std::pair<double, double>>& curve) {
    // The curve comes in the panel's own pixels, as fractions. Both directions are compared, since
    // a stray pixel and a gap in the line each escape the other check.
    std::vector<std::pair<int, int>> outline;
    for (int y = 0; y < panel.height; ++y)
        for (int x = 0; x < panel.width; ++x)
            if (At(picture, panel, x, y) == kCoverageOutline) outline.emplace_back(x, y);
    // Without an outline there would be no strays to count. A failure here leaves only this
    // helper; the calling test goes on.
    ASSERT_FALSE(outline.empty());
    // Distance from a pixel's square to a point.
    const auto distance = [](const std::pair<int, int>& px, const std::pair<double, double>& p) {
        // Zero while the point lies within the pixel's width, else the distance to the nearer
        // edge: for pixel 5, a point at 5.3 gives 0, one at 6.5 gives 0.5 and one at 4.2 gives
        // 0.8.
        const double dx = std::max({px.first - p.first, 0.0, p.first - (px.first + 1)});
        const double dy = std::max({px.second - p.second, 0.0, p.second - (px.second + 1)});
        return std::sqrt(dx * dx + dy * dy);
    };
    int strays = 0, gaps = 0;
    std::string first;
    for (const auto& px : outline) {
        double nearest = 1e9;
        for (const auto& p : curve) nearest = std::min(nearest, distance(px, p));
        if (nearest <= 1.0) continue;
        // Only the first stray, and below the first gap, goes into the message; the others are
        // just counted.
        if (strays++ == 0) first += "outline pixel " + std::to_string(px.first) + "," + std::to_string(px.second) + " ";
    }
    for (const auto& p : curve) {
        // Parts of the curve outside the panel have no pixels to be drawn on, so they are no gaps.
        if (p.first < 0 || p.second < 0 || p.first > panel.width || p.second > panel.height) continue;
        double nearest = 1e9;
        for (const auto& px : outline) nearest = std::min(nearest, distance(px, p));
        if (nearest <= 1.0) continue;
        if (gaps++ == 0) first += "curve point " + std::to_string(p.first) + "," + std::to_string(p.second);
    }
    EXPECT_EQ(strays, 0) << first;
    EXPECT_EQ(gaps, 0) << first;
}

TEST(CoveragePicture, TheOutlineOfACircleAndOfAPolygon) {
    // A radius as the window measures it: kilometres of longitude at the equator.
    const double kmPerDegree = 111.3170996921872;
    GeoArea circle;
    circle.kind = GeoArea::kCenter;
    circle.lat = 47.5;
    circle.lon = 19.05;
    circle.rangeKm = 300;
    GeoArea triangle;
    triangle.kind = GeoArea::kPolygon;
    // The ring ends with its first point again, so the pairs e and e + 1 below cover all three
    // sides.
    const std::vector<GeoPoint> ring = {{10, 40}, {30, 42}, {18, 58}, {10, 40}};
    triangle.shape = std::make_shared<GeoShape>(std::vector<GeoPolygon>{GeoPolygon{{ring}}});
    for (int zoom : {7, 9}) {
        SCOPED_TRACE(zoom);
        const int n = 1 << zoom;
        {
            CoveragePicture picture(circle, zoom, zoom);
            picture.DrawOutlines();
            const CoveragePanel& p = picture.Panels()[0];
            // Pixels per tile, whether tiles are enlarged or several share a pixel. The cast
            // matters: one pixel for two tiles must give 0.5, not 0.
            const double scale = static_cast<double>(p.block) / p.tilesPerPixel;
            // The radius in tiles, then in pixels: at zoom 7 a tile spans 2.8125 degrees, about
            // 313 km, so 300 km is about 0.96 of a tile. One radius serves both axes, so the curve
            // is a true circle in the picture.
            const double r = circle.rangeKm / (360.0 / n * kmPerDegree) * scale;
            const double cx = (TileX(circle.lon, n) - p.window.minX) * scale;
            const double cy = (TileY(circle.lat, n) - p.window.minY) * scale;
            std::vector<std::pair<double, double>> curve;
            // Steps of a tenth of a degree: the helper measures to these points and not to lines
            // between them, so they must lie much closer together than a pixel.
            for (int i = 0; i < 3600; ++i)
                curve.emplace_back(cx + r * std::cos(i * kPi / 1800), cy + r * std::sin(i * kPi / 1800));
            ExpectOutlineFollows(picture, p, curve);
        }
        {
            CoveragePicture picture(triangle, zoom, zoom);
            picture.DrawOutlines();
            const CoveragePanel& p = picture.Panels()[0];
            const double scale = static_cast<double>(p.block) / p.tilesPerPixel;
            std::vector<std::pair<double, double>> curve;
            for (size_t e = 0; e + 1 < ring.size(); ++e)
                for (int i = 0; i <= 2000; ++i) {
                    const double t = i / 2000.0;
                    // The sides are straight in degrees and projected point by point; joining
                    // projected corners would give a slightly different line in latitude.
                    const double lon = ring[e].lon + (ring[e + 1].lon - ring[e].lon) * t;
                    const double lat = ring[e].lat + (ring[e + 1].lat - ring[e].lat) * t;
                    curve.emplace_back((TileX(lon, n) - p.window.minX) * scale, (TileY(lat, n) - p.window.minY) * scale);
                }
            ExpectOutlineFollows(picture, p, curve);
            // The tiles of the box the triangle leaves out stay light grey.
            EXPECT_GT(std::count(picture.Pixels().begin(), picture.Pixels().end(), kCoverageOutside), 0);
        }
    }
}

// A corridor's outline is its route; layers by zoom draw, in each panel,
// the outlines of the layers of that zoom alone.
TEST(CoveragePicture, TheOutlineOfACorridorAndOfLayersByZoom) {
    const std::vector<GeoLine> route = {{{10, 45}, {14, 47.5}, {20, 46}}};
    GeoArea corridor;
    corridor.kind = GeoArea::kCorridor;
    corridor.corridor = std::make_shared<GeoCorridor>(route, 5000);
    for (int zoom : {6, 8}) {
        SCOPED_TRACE(zoom);
        const int n = 1 << zoom;
        CoveragePicture picture(corridor, zoom, zoom);
        picture.DrawOutlines();
        const CoveragePanel& p = picture.Panels()[0];
        const double scale = static_cast<double>(p.block) / p.tilesPerPixel;
        std::vector<std::pair<double, double>> curve;
        // An open line: three points make two segments, with none back to the start. The
        // corridor's width does not enter the curve.
        for (size_t e = 0; e + 1 < route[0].size(); ++e)
            for (int i = 0; i <= 2000; ++i) {
                const double t = i / 2000.0;
                const double lon = route[0][e].lon + (route[0][e + 1].lon - route[0][e].lon) * t;
                const double lat = route[0][e].lat + (route[0][e + 1].lat - route[0][e].lat) * t;
                curve.emplace_back((TileX(lon, n) - p.window.minX) * scale, (TileY(lat, n) - p.window.minY) * scale);
            }
        ExpectOutlineFollows(picture, p, curve);
    }

    GeoArea country;
    country.kind = GeoArea::kBbox;
    country.west = 5;
    country.south = 40;
    country.east = 25;
    country.north = 52;
    GeoArea city;
    city.kind = GeoArea::kCenter;
    city.lat = 47.5;
    city.lon = 19.05;
    city.rangeKm = 40;
    // The zoom ranges meet at 6: panels 4 and 5 must show the box alone, 6 both layers and 7 the
    // circle alone.
    const GeoArea layered = LayeredArea({AreaLayer{country, 4, 6}, AreaLayer{city, 6, 7}});
    CoveragePicture picture(layered, 4, 7);
    picture.DrawOutlines();
    for (const CoveragePanel& p : picture.Panels()) {
        SCOPED_TRACE(p.zoom);
        // The same panel drawn for each layer of its zoom alone, outlines together.
        std::vector<uint8_t> want(static_cast<size_t>(p.width) * p.height, 0);
        // Repeats the layers and zoom ranges given to LayeredArea above; the two must be changed
        // together.
        for (const auto& layer : {std::make_pair(country, std::make_pair(4, 6)), std::make_pair(city, std::make_pair(6, 7))}) {
            if (p.zoom < layer.second.first || p.zoom > layer.second.second) continue;
            CoveragePicture alone(layer.first, p.zoom, p.zoom);
            // Drawn into the layered panel's window, as the layered picture's own.
            ASSERT_LE(p.window.minX, alone.Panels()[0].window.minX);
            alone.DrawOutlines();
            const CoveragePanel& a = alone.Panels()[0];
            // A layer passed over here adds nothing to the expected pixels.
            if (a.block != p.block || a.tilesPerPixel != p.tilesPerPixel) continue;  // another scale: not comparable
            // Moves the single layer's pixels into the layered panel: with blocks of 16, a window
            // starting three columns further east shifts them by 48.
            const int dx = (a.window.minX - p.window.minX) * p.block, dy = (a.window.minY - p.window.minY) * p.block;
            for (int y = 0; y < a.height; ++y)
                for (int x = 0; x < a.width; ++x)
                    if (At(alone, a, x, y) == kCoverageOutline) want[static_cast<size_t>(y + dy) * p.width + x + dx] = 1;
        }
        int outline = 0, unexpected = 0;
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) {
                const bool drawn = At(picture, p, x, y) == kCoverageOutline;
                outline += drawn;
                // Checked one way only: each drawn pixel must be expected, but an expected one
                // left undrawn is not counted. The check on outline below keeps an empty panel
                // from passing.
                unexpected += drawn && !want[static_cast<size_t>(y) * p.width + x];
            }
        EXPECT_GT(outline, 0);
        EXPECT_EQ(unexpected, 0) << "outline pixels of a layer not of this zoom";
    }
}

}  // namespace
