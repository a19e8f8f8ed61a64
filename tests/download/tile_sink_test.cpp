// What an archive says of itself: its name from the file, the bounds and
// center of the area's tiles, and its zooms; and the folders the tree leaves.
#include <gtest/gtest.h>

#include "download/tile_sink.h"

#include <string>
#include <vector>

#include "download/tile_store.h"
#include "geo/TileMath.h"
#include "platform/file.h"
#include "tests/support/paths.h"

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

namespace {

bool IsFolder(const std::string& path) {
    std::vector<CString> names;
    return PlatformListFolder(CString::FromUtf8(path), &names);
}

}  // namespace

// The folders a run made and left without a tile go at its end; a folder
// that was there before, or that holds anything else, stays.
TEST(FolderTileSink, EmptyFoldersItMadeGoAtTheEnd) {
    testpaths::TempDir dir;
    const std::string root = dir.path() + "/";
    ASSERT_TRUE(PlatformCreateDirectory(CString::FromUtf8(root + "5")));
    ASSERT_TRUE(PlatformCreateDirectory(CString::FromUtf8(root + "5/10")));
    ASSERT_TRUE(PlatformCreateDirectory(CString::FromUtf8(root + "8")));
    FolderTileSink sink(WithSeparator(CString::FromUtf8(dir.path())));
    using Column = TileSink::Column;
    sink.BeginZoom(5);
    EXPECT_EQ(sink.BeginColumn(5, 10), Column::kMayHold);
    EXPECT_EQ(sink.BeginColumn(5, 11), Column::kFresh);
    EXPECT_EQ(sink.BeginColumn(5, 12), Column::kFresh);
    EXPECT_TRUE(sink.Store({5, 12, 3}, "tile"));
    EXPECT_EQ(sink.BeginColumn(5, 13), Column::kFresh);
    CFile other;  // another program's file in a folder this run made
    ASSERT_TRUE(other.Open(CString::FromUtf8(root + "5/13/notes.txt"), CFile::modeCreate | CFile::modeWrite));
    other.Close();
    sink.BeginZoom(6);  // every tile of it failed
    EXPECT_EQ(sink.BeginColumn(6, 20), Column::kFresh);
    EXPECT_EQ(sink.BeginColumn(6, 21), Column::kFresh);
    sink.BeginZoom(7);  // across the antimeridian: 127, then 0
    EXPECT_EQ(sink.BeginColumn(7, 127), Column::kFresh);
    EXPECT_EQ(sink.BeginColumn(7, 0), Column::kFresh);
    EXPECT_TRUE(sink.Store({7, 0, 0}, "tile"));
    sink.BeginZoom(8);  // there before the run, its one column left without a tile
    EXPECT_EQ(sink.BeginColumn(8, 3), Column::kFresh);
    std::string error;
    EXPECT_TRUE(sink.Finish(false, &error)) << error;

    const struct {
        const char* folder;
        bool stays;
    } expected[] = {
        {"5", true}, {"5/10", true},  {"5/11", false}, {"5/12", true},    {"5/13", true}, {"6", false},
        {"6/20", false}, {"6/21", false}, {"7", true}, {"7/127", false}, {"7/0", true},  {"8", true},
        {"8/3", false},
    };
    for (const auto& e : expected) EXPECT_EQ(IsFolder(root + e.folder), e.stays) << e.folder;
    EXPECT_EQ(CheckStoredTile(CString::FromUtf8(root + "5/12/3.png")), StoredTile::kInvalid) << "the file is there";
}
