// What an archive says of itself: its name from the file, the bounds and
// center of the area's tiles, and its zooms.
#include <gtest/gtest.h>

#include "download/tile_sink.h"
#include "geo/TileMath.h"

TEST(ArchiveInfo, BoundsCenterAndNameOfAnArea) {
    const double limit = TileYToLat(0, 0);
    GeoArea box;
    box.kind = GeoArea::kBbox;
    box.west = -30;
    box.south = -25;
    box.east = 33;
    box.north = 35;
    GeoArea across = box;  // over the antimeridian: 170 E to 150 W, its middle at 170 W
    across.west = 170;
    across.east = -150;
    GeoArea circle;  // the dialog's worked example at zoom 10: columns 564-569, rows 355-361
    circle.kind = GeoArea::kCenter;
    circle.lat = 47.5;
    circle.lon = 19.05;
    circle.rangeKm = 100;
    GeoArea world = circle;  // wider than the world at zoom 2
    world.rangeKm = 40000;
    const struct {
        const char* what;
        GeoArea area;
        int maxZoom;
        const wchar_t* target;
        const char* name;
        double west, south, east, north, centerLon, centerLat;
    } cases[] = {
        {"box", box, 8, L"out/area.mbtiles", "area", -30, -25, 33, 35, 1.5, 5},
        {"across", across, 8, L"a.b.pmtiles", "a.b", -180, -25, 180, 35, -170, 5},
        {"circle", circle, 10, L"x", "x", TileXToLon(564, 10), TileYToLat(362, 10), TileXToLon(570, 10),
         TileYToLat(355, 10), 19.05, 47.5},
        {"world", world, 2, L"/w/.pmtiles", ".pmtiles", -180, -limit, 180, limit, 19.05, 47.5},
    };
    for (const auto& c : cases) {
        const ArchiveInfo info = ArchiveInfoOf(c.area, 1, c.maxZoom, CString(c.target));
        EXPECT_EQ(info.name, c.name) << c.what;
        EXPECT_DOUBLE_EQ(info.west, c.west) << c.what;
        EXPECT_DOUBLE_EQ(info.south, c.south) << c.what;
        EXPECT_DOUBLE_EQ(info.east, c.east) << c.what;
        EXPECT_DOUBLE_EQ(info.north, c.north) << c.what;
        EXPECT_DOUBLE_EQ(info.centerLon, c.centerLon) << c.what;
        EXPECT_DOUBLE_EQ(info.centerLat, c.centerLat) << c.what;
        EXPECT_EQ(info.minZoom, 1) << c.what;
        EXPECT_EQ(info.maxZoom, c.maxZoom) << c.what;
        EXPECT_EQ(info.centerZoom, 1) << c.what;
    }
}
