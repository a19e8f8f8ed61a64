// What an archive says of itself: its name from the file, the bounds and
// center of the area's tiles, and its zooms; and the folders the tree leaves.
#include <gtest/gtest.h>

#include "download/tile_sink.h"

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "download/tile_index.h"
#include "download/tile_store.h"
#include "geo/tile_math.h"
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
        {"across", across, 8, L"a.b.pmtiles", "a.b", 170, -25, -150, 35, -170, 5},
        {"circle", circle, 10, L"x", "x", TileXToLon(564, 10), TileYToLat(362, 10), TileXToLon(570, 10),
         TileYToLat(355, 10), 19.05, 47.5},
        {"world", world, 2, L"/w/.pmtiles", ".pmtiles", -180, -limit, 180, limit, 19.05, 47.5},
        {"folder", box, 8, L"out/tiles/", "tiles", -30, -25, 33, 35, 1.5, 5},
    };
    for (const auto& c : cases) {
        const ArchiveInfo info = ArchiveInfoOf(c.area, 1, c.maxZoom, CString(c.target));
        EXPECT_EQ(info.stem, c.name) << c.what;
        EXPECT_FALSE(info.name) << c.what;
        EXPECT_DOUBLE_EQ(info.west, c.west) << c.what;
        EXPECT_DOUBLE_EQ(info.south, c.south) << c.what;
        EXPECT_DOUBLE_EQ(info.east, c.east) << c.what;
        EXPECT_DOUBLE_EQ(info.north, c.north) << c.what;
        EXPECT_DOUBLE_EQ(info.centerLon, c.centerLon) << c.what;
        EXPECT_DOUBLE_EQ(info.centerLat, c.centerLat) << c.what;
        EXPECT_EQ(info.minZoom, 1) << c.what;
        EXPECT_EQ(info.maxZoom, c.maxZoom) << c.what;
        EXPECT_EQ(info.centerZoom, ViewZoom(info.west, info.south, info.east, info.north, 1, c.maxZoom)) << c.what;
    }
}

// The zoom a viewer opens on: the deepest at which the box fits 4 x 3 tiles.
TEST(ArchiveInfo, ViewZoomFitsTheBoxInAScreen) {
    const double limit = TileYToLat(0, 0);
    const struct {
        double west, south, east, north;
        int minZoom, maxZoom, expected;
    } cases[] = {
        {-180, -limit, 180, limit, 0, 12, 1},       // the world: 2 x 2 tiles at zoom 1, 4 x 4 at 2
        {-180, -limit, 180, limit, 3, 12, 3},       // never below the lowest zoom
        {TileXToLon(0, 4), TileYToLat(3, 4), TileXToLon(4, 4), TileYToLat(0, 4), 0, 18, 4},  // 4 x 3 tiles exactly
        {TileXToLon(0, 4), TileYToLat(4, 4), TileXToLon(4, 4), TileYToLat(0, 4), 0, 18, 3},  // one row too high
        {170, -20, -170, -10, 0, 18, 6},            // 20 degrees across the antimeridian: 3.6 tiles wide at 6
        {19, 47, 19.01, 47.01, 0, 12, 12},          // a small box: the deepest zoom
    };
    for (const auto& c : cases)
        EXPECT_EQ(ViewZoom(c.west, c.south, c.east, c.north, c.minZoom, c.maxZoom), c.expected)
            << c.west << "," << c.south << "," << c.east << "," << c.north;
}

// What a rerun tells: the smallest box of both areas on the circle of
// longitudes, the texts it was given over those held, the center its own.
TEST(ArchiveInfo, MergedWithWhatTheFileHeld) {
    const struct {
        const char* what;
        double runWest, runEast, heldWest, heldEast;
        double west, east;
    } boxes[] = {
        {"apart", -30, 33, 60, 80, -30, 80},
        {"within", 0, 10, -30, 33, -30, 33},
        {"overlapping", -30, 33, 20, 50, -30, 50},
        {"the narrow way across", 170, -170, 160, 175, 160, -170},
        {"both across", 175, -175, 170, -178, 170, -175},
        {"apart, nearer across", 150, 170, -170, -150, 150, -150},
        {"together the whole world", -180, 10, 0, 180, -180, 180},
        {"the world held", 10, 20, -180, 180, -180, 180},
    };
    for (const auto& b : boxes) {
        ArchiveInfo run;
        run.stem = "stem";
        run.west = b.runWest;
        run.east = b.runEast;
        run.south = -10;
        run.north = 10;
        run.centerLon = b.runWest;
        run.centerLat = 1;
        HeldArchiveInfo held;
        held.bounds = true;
        held.west = b.heldWest;
        held.east = b.heldEast;
        held.south = -20;
        held.north = 5;
        const ArchiveInfo info = MergedArchiveInfo(run, &held, 2, 9);
        EXPECT_DOUBLE_EQ(info.west, b.west) << b.what;
        EXPECT_DOUBLE_EQ(info.east, b.east) << b.what;
        EXPECT_DOUBLE_EQ(info.south, -20) << b.what;
        EXPECT_DOUBLE_EQ(info.north, 10) << b.what;
        EXPECT_EQ((info.centerLon), b.runWest) << b.what;
        EXPECT_EQ(info.centerZoom, ViewZoom(info.west, -20, info.east, 10, 2, 9)) << b.what;
        EXPECT_EQ((std::make_pair(info.minZoom, info.maxZoom)), std::make_pair(2, 9)) << b.what;
    }

    ArchiveInfo run;
    run.stem = "stem";
    HeldArchiveInfo held;
    EXPECT_EQ(MergedArchiveInfo(run, nullptr, 0, 1).name, std::optional<std::string>("stem"));
    held.name = "held";
    held.attribution = "credit";
    held.description = "words";
    ArchiveInfo kept = MergedArchiveInfo(run, &held, 0, 1);
    EXPECT_EQ(kept.name, held.name);
    EXPECT_EQ(kept.attribution, held.attribution);
    EXPECT_EQ(kept.description, held.description);
    run.name = "given";
    run.attribution = "";  // taken away
    run.description = "new";
    kept = MergedArchiveInfo(run, &held, 0, 1);
    EXPECT_EQ(kept.name, run.name);
    EXPECT_FALSE(kept.attribution);
    EXPECT_EQ(kept.description, run.description);
    held.name = "";  // an empty name held is no name
    run.name.reset();
    EXPECT_EQ(MergedArchiveInfo(run, &held, 0, 1).name, std::optional<std::string>("stem"));
}

// Bounds as readers take them, and read back: across the antimeridian the
// world's width, the narrow box beside it with its east past 180.
TEST(ArchiveInfo, BoundsTextAcrossTheAntimeridian) {
    ArchiveInfo info;
    info.west = 170;
    info.south = -20;
    info.east = -170;
    info.north = -10;
    EXPECT_EQ(BoundsText(info), "-180.000000,-20.000000,180.000000,-10.000000");
    EXPECT_EQ(AdjustedBoundsText(info), "170.000000,-20.000000,190.000000,-10.000000");
    info.east = 175;
    EXPECT_EQ(BoundsText(info), "170.000000,-20.000000,175.000000,-10.000000");
    EXPECT_EQ(AdjustedBoundsText(info), "");

    const struct {
        const char* text;
        bool ok;
        double west, south, east, north;
    } reads[] = {
        {"-30,-25,33,35", true, -30, -25, 33, 35},
        {"170.000000,-20.000000,190.000000,-10.000000", true, 170, -20, -170, -10},
        {"-180,-85.0511,180,85.0511", true, -180, -85.0511, 180, 85.0511},
        {"-30,-25,33", false, 0, 0, 0, 0},
        {"-30,-25,33,35,1", false, 0, 0, 0, 0},
        {"-30, -25, 33, 35x", false, 0, 0, 0, 0},
        {"-190,-25,33,35", false, 0, 0, 0, 0},
        {"-30,35,33,-25", false, 0, 0, 0, 0},  // south above north
        {"nan,0,1,1", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const auto& r : reads) {
        double w = 0, s = 0, e = 0, n = 0;
        ASSERT_EQ(ReadBoundsText(r.text, &w, &s, &e, &n), r.ok) << r.text;
        if (!r.ok) continue;
        EXPECT_DOUBLE_EQ(w, r.west) << r.text;
        EXPECT_DOUBLE_EQ(s, r.south) << r.text;
        EXPECT_DOUBLE_EQ(e, r.east) << r.text;
        EXPECT_DOUBLE_EQ(n, r.north) << r.text;
    }
}

// The metadata JSON written and read back, and that of other writers.
TEST(ArchiveInfo, MetadataJsonRoundTrip) {
    ArchiveInfo info;
    info.stem = "stem";
    info.name = "Alpen \"Süd\"\\";
    info.attribution = "© a\nb\x01";
    info.west = 170;
    info.east = -170;
    HeldArchiveInfo held;
    ASSERT_TRUE(ReadArchiveMetadataJson(ArchiveMetadataJson(info, "\"generator\":\"x\""), &held));
    EXPECT_EQ(held.name, info.name);
    EXPECT_EQ(held.attribution, info.attribution);
    EXPECT_FALSE(held.description);
    ASSERT_TRUE(held.bounds);
    EXPECT_DOUBLE_EQ(held.west, 170);
    EXPECT_DOUBLE_EQ(held.east, -170);

    const struct {
        const char* json;
        bool ok;
        const char* name;  // null: none read
        bool bounds;
    } cases[] = {
        {R"({"name":"a\u00e9\ud83d\ude00","vector_layers":[{"id":"x","fields":{}}],"minzoom":0,"b":[1,-2.5e3,true,null]})",
         true, "a\xc3\xa9\xf0\x9f\x98\x80", false},
        {R"( {"bounds":"-30,-25,33,35"} )", true, nullptr, true},
        {R"({"bounds":[-30,-25,33,35]})", true, nullptr, false},  // not as mbutil writes it: left
        {R"({})", true, nullptr, false},
        {R"({"name":"a","name":"b"})", true, "b", false},  // the last of a name given twice
        {R"({"name":7,"x":{"name":"inner"}})", true, nullptr, false},  // no string at the top: none
        {R"({"name":"a",})", false, nullptr, false},
        {R"({"name":"a"} x)", false, nullptr, false},
        {R"({"name":"\ud83d"})", false, nullptr, false},  // half a surrogate pair
        {R"({"name":01})", false, nullptr, false},
        {R"(["name","a"])", false, nullptr, false},
        {"{\"name\":\"a\nb\"}", false, nullptr, false},  // a raw control character
        {"", false, nullptr, false},
    };
    for (const auto& c : cases) {
        HeldArchiveInfo h;
        ASSERT_EQ(ReadArchiveMetadataJson(c.json, &h), c.ok) << c.json;
        if (!c.ok) continue;
        EXPECT_EQ(h.name, c.name ? std::optional<std::string>(c.name) : std::nullopt) << c.json;
        EXPECT_EQ(h.bounds, c.bounds) << c.json;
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
            EXPECT_TRUE(sink.KeepValidators({14, 9058, 1}, validators, &error)) << error;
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
        if (zoomLink) {
            ASSERT_TRUE(PlatformCreateDirectory(CString::FromUtf8(root)));
        }
        const std::string victim = outside + kSep + (zoomLink ? "3" : "14" + kSep + "3");
        if (!zoomLink) {
            ASSERT_TRUE(PlatformCreateDirectory(CString::FromUtf8(outside + kSep + "14")));
        }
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

// With a sync batch the tree's tiles are written at once but put in place,
// and told kept, only at a sync point: a full batch, an idle writer, the end
// of the run. Until then a tile's path holds what was there before.
TEST(FolderTileSink, ABatchOfTilesIsPutInPlaceAndKeptOnlyAtItsSync) {
    testpaths::TempDir dir;
    const std::string root = dir.path() + "/";
    FolderTileSink sink(WithSeparator(CString::FromUtf8(dir.path())), false, false, kTileFormatsPng, 4);
    ASSERT_TRUE(sink.Batched());
    auto settle = [&sink]() {
        std::vector<TileSink::Settled> settled;
        sink.Settle(&settled);
        std::vector<std::pair<int64_t, bool>> told;
        for (const TileSink::Settled& s : settled) told.push_back({s.tiles, s.kept});
        return told;
    };
    auto there = [&root](int y) { return CheckStoredTile(CString::FromUtf8(root + "3/1/" + std::to_string(y) + ".png")); };
    using Told = std::vector<std::pair<int64_t, bool>>;
    sink.BeginZoom(3);
    ASSERT_EQ(sink.BeginColumn(3, 1), TileSink::Column::kFresh);
    for (int y = 0; y < 3; ++y) ASSERT_TRUE(sink.Store({3, 1, y}, "tile " + std::to_string(y)));
    EXPECT_EQ(settle(), Told{});
    EXPECT_EQ(there(0), StoredTile::kMissing) << "put in place before its sync";
    std::string error;
    ASSERT_TRUE(sink.CommitPending(&error)) << error;
    EXPECT_EQ(settle(), (Told{{3, true}}));
    for (int y = 0; y < 3; ++y) EXPECT_EQ(there(y), StoredTile::kInvalid) << y << ": the file is there";
    // A full batch is synced as it fills, beside the writer: it is told at a
    // later Settle, without waiting for the end of the run, while the tile
    // after it is still held.
    for (int y = 3; y < 8; ++y) ASSERT_TRUE(sink.Store({3, 1, y}, "tile"));
    Told told;
    for (int wait = 0; told.empty() && wait < 1000; ++wait) {
        told = settle();
        if (told.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(told, (Told{{4, true}}));
    for (int y = 3; y < 7; ++y) EXPECT_EQ(there(y), StoredTile::kInvalid) << y << ": the file is there";
    EXPECT_EQ(there(7), StoredTile::kMissing);
    // The rest at the end, stopped or not, and no temporary file is left.
    ASSERT_TRUE(sink.Finish(false, &error)) << error;
    EXPECT_EQ(settle(), (Told{{1, true}}));
    std::vector<CString> names;
    ASSERT_TRUE(PlatformListFolder(CString::FromUtf8(root + "3/1"), &names));
    EXPECT_EQ(names.size(), 8u);
    // Without a batch, each tile is in place when Store returns.
    FolderTileSink each(WithSeparator(CString::FromUtf8(dir.path())));
    EXPECT_FALSE(each.Batched());
    ASSERT_TRUE(each.Store({3, 1, 9}, "tile"));
    EXPECT_EQ(there(9), StoredTile::kInvalid);
}

// The validators of a tile in a batch are kept with it: the index tells of
// the tile only once its batch is on the disk (so that a refresh never asks
// with the validators of a tile a power cut took back), and what the server
// said of an unchanged tile is kept at the next sync as well.
TEST(FolderTileSink, ATilesValidatorsAreKeptWithItsBatch) {
    testpaths::TempDir dir;
    const CString save = WithSeparator(CString::FromUtf8(dir.path()));
    const auto validators = [](const std::string& etag) {
        TileValidators v;
        v.etag = etag;
        v.fetchedAt = 1000;
        v.expiresAt = 2000;
        return v;
    };
    const TileRef stored{3, 2, 0}, unchanged{3, 2, 1};
    {
        FolderTileSink sink(save, true, false, kTileFormatsPng, 4);
        sink.BeginZoom(3);
        ASSERT_EQ(sink.BeginColumn(3, 2), TileSink::Column::kFresh);
        std::string error;
        ASSERT_TRUE(sink.Store(stored, "tile"));
        ASSERT_TRUE(sink.KeepValidators(stored, validators("\"stored\""), &error)) << error;
        ASSERT_TRUE(sink.KeepValidators(unchanged, validators("\"unchanged\""), &error)) << error;
        EXPECT_EQ(sink.Validators(stored).etag, "") << "kept before its tile is on the disk";
        EXPECT_EQ(sink.Validators(unchanged).etag, "");
        ASSERT_TRUE(sink.CommitPending(&error)) << error;
        EXPECT_EQ(sink.Validators(stored).etag, "\"stored\"");
        EXPECT_EQ(sink.Validators(unchanged).etag, "\"unchanged\"");
        ASSERT_TRUE(sink.Finish(true, &error)) << error;
    }
    // And in the index's file for the next run.
    FolderTileSink next(save, true);
    EXPECT_EQ(next.Validators(stored).etag, "\"stored\"");
    EXPECT_EQ(next.Validators(stored).expiresAt, 2000);
    EXPECT_EQ(next.Validators(unchanged).etag, "\"unchanged\"");
}
