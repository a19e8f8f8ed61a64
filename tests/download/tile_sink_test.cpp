// What an archive says of itself: its name from the file, the bounds and
// center of the area's tiles, and its zooms; and the folders the tree leaves.
#include <gtest/gtest.h>

#include "download/tile_sink.h"

#include <map>
#include <string>
#include <vector>

#include "download/tile_index.h"
#include "download/tile_store.h"
#include "geo/TileMath.h"
#include "platform/file.h"
#include "platform/heap.h"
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

namespace {

const std::string kSep(1, static_cast<char>(kPathSeparator));

// "a/b" with the platform's separator.
std::string Native(std::string path) {
    for (char& c : path)
        if (c == '/') c = kSep[0];
    return path;
}

// The folder that holds path.
std::string Parent(const std::string& path) { return path.substr(0, path.find_last_of(kSep[0])); }

void Write(const std::string& path, const std::string& bytes) {
    CFile f;
    ASSERT_TRUE(f.Open(CString::FromUtf8(path), CFile::modeCreate | CFile::modeWrite)) << path;
    f.Write(bytes.data(), static_cast<UINT>(bytes.size()));
    f.Close();
}

std::string Read(const std::string& path) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (PlatformReadWholeFile(CString::FromUtf8(path), 1 << 20, &data, &size) != kReadOk) return "<none>";
    std::string bytes(reinterpret_cast<const char*>(data), size);
    PlatformHeapFree(data);
    return bytes;
}

// Every file below folder, "name/name" to its bytes (folders as "name/").
std::map<std::string, std::string> Contents(const std::string& folder, const std::string& prefix = "") {
    std::map<std::string, std::string> found;
    std::vector<CString> names;
    if (!PlatformListFolder(CString::FromUtf8(folder), &names)) return found;
    for (const CString& name : names) {
        const std::string path = folder + kSep + name.ToUtf8(), key = prefix + name.ToUtf8();
        if (IsFolder(path)) {
            found[key + "/"] = "";
            for (const auto& inner : Contents(path, key + "/")) found.insert(inner);
        } else {
            found[key] = Read(path);
        }
    }
    return found;
}

}  // namespace

// Nothing is written beyond a link inside the tree. Each folder a column's
// tile (14/9058/1.png) and index file (.vexlor-cli-index/14/9058) go into is
// planted, in turn, as a link to a folder outside that holds a file where the
// write would land: the column is refused before anything is made or
// written, naming the link, and nothing outside changes. Following links, the
// tile and the index go through it, as a user who moved a zoom level wants.
TEST(FolderTileSink, AFolderThatIsALinkIsRefusedUnlessLinksAreFollowed) {
    const struct {
        const char* link;    // below the tree
        const char* victim;  // below the folder the link leads to: what the write would replace
    } cases[] = {
        {"14", "9058/1.png"},
        {"14/9058", "1.png"},
        {".vexlor-cli-index", "14/9058"},
        {".vexlor-cli-index/14", "9058"},
    };
    for (const auto& c : cases) {
        for (const bool follow : {false, true}) {
            SCOPED_TRACE(std::string(c.link) + (follow ? ", followed" : ""));
            testpaths::TempDir dir;
            const std::string out = dir.path() + kSep + "out", outside = dir.path() + kSep + "outside";
            const std::string victim = Native(outside + "/" + c.victim), link = Native(out + "/" + c.link);
            ASSERT_TRUE(MakeFolderTree(CString::FromUtf8(Parent(victim))));
            ASSERT_TRUE(MakeFolderTree(CString::FromUtf8(Parent(link))));
            Write(victim, "precious");
            std::string why;
            ASSERT_TRUE(testpaths::PlantFolderLink(link, outside, &why)) << why;
            const auto before = Contents(outside);

            FolderTileSink sink(WithSeparator(CString::FromUtf8(out)), true, follow);
            sink.BeginZoom(14);
            const TileSink::Column column = sink.BeginColumn(14, 9058);
            std::string error;
            if (!follow) {
                EXPECT_EQ(column, TileSink::Column::kUnwritable);
                EXPECT_NE(sink.Refusal().find(link + " is a link"), std::string::npos) << sink.Refusal();
                EXPECT_TRUE(sink.Finish(false, &error)) << error;
                EXPECT_EQ(Contents(outside), before);
                continue;
            }
            EXPECT_NE(column, TileSink::Column::kUnwritable) << sink.Refusal();
            TileValidators validators;
            validators.etag = "\"e1\"";
            validators.fetchedAt = 1000;
            EXPECT_TRUE(sink.Store({14, 9058, 1}, "tile"));
            EXPECT_TRUE(sink.Remember({14, 9058, 1}, validators, &error)) << error;
            EXPECT_TRUE(sink.Finish(true, &error)) << error;
            EXPECT_EQ(Read(Native(out + "/14/9058/1.png")), "tile");
            EXPECT_EQ(Read(Native(out + "/.vexlor-cli-index/14/9058")), "1\t1000\t0\t\"e1\"\t\n");
            EXPECT_NE(Read(victim), "precious") << "written through the link";
        }
    }
}

// A link planted while a run goes is met at the index's next write: the
// index refuses it, says so, and writes nothing there. The folder of a
// PMTiles archive's index, which is the index's root, is refused the same.
TEST(TileIndex, AFolderLinkedBeforeAWriteIsNotWrittenThrough) {
    for (const char* link : {"index/14", "index"}) {
        SCOPED_TRACE(link);
        testpaths::TempDir dir;
        const std::string outside = dir.path() + kSep + "outside", root = dir.path() + kSep + "index";
        ASSERT_TRUE(PlatformCreateDirectory(CString::FromUtf8(outside)));
        const bool zoomLink = std::string(link) != "index";
        if (zoomLink) ASSERT_TRUE(PlatformCreateDirectory(CString::FromUtf8(root)));
        const std::string victim = outside + kSep + (zoomLink ? "3" : "14" + kSep + "3");
        if (!zoomLink) ASSERT_TRUE(PlatformCreateDirectory(CString::FromUtf8(outside + kSep + "14")));
        Write(victim, "precious");
        TileIndex index(WithSeparator(CString::FromUtf8(root)));
        TileValidators validators;
        validators.fetchedAt = 7;
        index.Put({14, 3, 5}, validators);
        std::string why;
        ASSERT_TRUE(testpaths::PlantFolderLink(Native(dir.path() + "/" + link), outside, &why)) << why;
        EXPECT_FALSE(index.Save(true));
        EXPECT_NE(index.LastRefusal().find(Native(dir.path() + "/" + link) + " is a link"), std::string::npos)
            << index.LastRefusal();
        EXPECT_EQ(Read(victim), "precious");
    }
}
