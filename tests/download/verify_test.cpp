// What an output holds of an area after damage planted in it, against the
// test's own reckoning: the area's tiles from its own Mercator arithmetic,
// the state of each from what was planted.
#include <gtest/gtest.h>

#include "download/verify.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "download/pmtiles_sink.h"
#include "download/tile_store.h"
#include "tests/download/verify_fixtures.h"
#include "tests/support/paths.h"

namespace {

using verifytest::Key;
using verifytest::Tiles;

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The folder must exist already, as a stream does not create one.
void Spill(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) { return std::ifstream(path, std::ios::binary).good(); }

// The layout of a folder output, zoom/column/row.png, with the row counted from the north as in
// Key. The root comes without a trailing slash.
std::string TreePath(const std::string& root, const Key& k) {
    return root + "/" + std::to_string(std::get<0>(k)) + "/" + std::to_string(std::get<1>(k)) + "/" +
           std::to_string(std::get<2>(k)) + ".png";
}

// What verify saw: every tile's state, and the counts it gave.
struct Seen {
    std::map<Key, StoredTile> states;
    int repeats = 0;  // tiles handed out more than once
    VerifyResult result;
};

Seen Look(const VerifyOptions& options) {
    Seen seen;
    seen.result = VerifyOutput(options, [&seen](const TileRef& t, StoredTile state) {
        // emplace leaves an existing entry alone and returns false, so a tile handed out twice
        // keeps its first state and is counted as a repeat. Plain assignment would hide it.
        if (!seen.states.emplace(Key(t.zoom, t.x, t.y), state).second) ++seen.repeats;
    });
    return seen;
}

// The counts and states verify must give, from the expected state of each
// tile of the area.
void ExpectSeen(const Seen& seen, const std::map<Key, StoredTile>& expected, int minZoom, int maxZoom) {
    ASSERT_TRUE(seen.result.error.empty()) << seen.result.error;
    EXPECT_EQ(seen.repeats, 0);
    EXPECT_EQ(seen.states, expected);
    // Must hold before the loop below, which finds a zoom's counts by position (z - minZoom).
    ASSERT_EQ(seen.result.zooms.size(), static_cast<size_t>(maxZoom - minZoom + 1));
    bool complete = true;
    for (int z = minZoom; z <= maxZoom; ++z) {
        int64_t tiles = 0, valid = 0, invalid = 0, missing = 0;
        // The counts are worked out from the expected states, not from those verify handed out, so
        // a wrong state and a wrong count that agree with each other still fail.
        for (const auto& e : expected) {
            if (std::get<0>(e.first) != z) continue;
            ++tiles;
            valid += e.second == StoredTile::kValid;
            invalid += e.second == StoredTile::kInvalid;
            missing += e.second == StoredTile::kMissing;
        }
        // One invalid or missing tile at any zoom makes the whole output incomplete.
        complete = complete && invalid == 0 && missing == 0;
        const VerifyZoomCounts& c = seen.result.zooms[static_cast<size_t>(z - minZoom)];
        EXPECT_EQ(c.zoom, z);
        EXPECT_EQ(c.tiles, tiles) << "zoom " << z;
        EXPECT_EQ(c.valid, valid) << "zoom " << z;
        EXPECT_EQ(c.invalid, invalid) << "zoom " << z;
        EXPECT_EQ(c.missing, missing) << "zoom " << z;
        // A damaged tile still counts as stored; only a missing one does not.
        EXPECT_EQ(c.Stored(), valid + invalid) << "zoom " << z;
    }
    EXPECT_EQ(seen.result.Complete(), complete);
}

GeoArea Box(double west, double south, double east, double north) {
    GeoArea area;
    area.kind = GeoArea::kBbox;
    area.west = west;
    area.south = south;
    area.east = east;
    area.north = north;
    return area;
}

// The damage planted, one kind a row, each on a tile of its own.
enum class Damage { kCut, kMissing, kNotAnImage, kFlippedByte };

// Returns what to write in place of the tile. A missing tile has no bytes, so for kMissing the
// result is empty, and the caller removes the file instead of writing it.
std::string Damaged(Damage d, const std::string& tile) {
    switch (d) {
        case Damage::kCut: return tile.substr(0, tile.size() / 2);
        case Damage::kNotAnImage: return "<!DOCTYPE html><html><body>Rate limit exceeded</body></html>";
        case Damage::kFlippedByte: {
            std::string bytes = tile;
            // One bit changes and the length does not, so only a look at the content can find it.
            bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
            return bytes;
        }
        case Damage::kMissing: break;
    }
    return std::string();
}

// The box holds 66 tiles over its zooms and the area across the antimeridian 56. The tests plant
// damage by position in the sorted set, so a change of area or zooms moves it to other tiles.
const struct {
    const char* what;
    GeoArea area;
    int minZoom, maxZoom;
} kAreas[] = {
    {"box", Box(-30, -25, 33, 35), 2, 5},
    // Across the antimeridian: columns of both ends of the grid.
    {"across", Box(170, -20, -170, -10), 5, 7},
};

// Writes the area as a folder tree, damages some of its tiles while noting the state each should
// now have, and compares verify's answer with those notes. It runs once for each area.
TEST(Verify, CountsOfATreeAfterPlantedDamage) {
    for (const auto& a : kAreas) {
        SCOPED_TRACE(a.what);
        testpaths::TempDir dir;
        const std::string root = dir.path() + "/tiles";
        const std::set<Key> area = Tiles(a.area, a.minZoom, a.maxZoom);
        // The fourth kind of damage first lands on position 24, so a much smaller area would leave
        // kinds untried without any failure.
        ASSERT_GT(area.size(), 40u);
        std::map<Key, StoredTile> expected;
        for (const Key& k : area) {
            // The folder is the path up to its last slash. It has to be there before Spill can
            // write the tile.
            ASSERT_TRUE(MakeFolderTree(CString::FromUtf8(TreePath(root, k).substr(0, TreePath(root, k).rfind('/')))));
            Spill(TreePath(root, k), verifytest::TileBytes(k));
            expected[k] = StoredTile::kValid;
        }
        // A tile outside the area, damaged: not looked at.
        const Key outside(a.minZoom, 0, 0);
        ASSERT_EQ(area.count(outside), 0u);
        ASSERT_TRUE(MakeFolderTree(CString::FromUtf8(root + "/" + std::to_string(a.minZoom) + "/0")));
        Spill(TreePath(root, outside), "<!");
        // The damage, spread over the zooms: each kind on every seventh tile.
        const Damage kinds[] = {Damage::kCut, Damage::kMissing, Damage::kNotAnImage, Damage::kFlippedByte};
        int i = 0;
        for (const Key& k : area) {
            // Picks positions 3, 10, 17, 24 and so on. i has already been raised when the next
            // line uses it, so 4 / 7, 11 / 7, 18 / 7 and 25 / 7 give 0, 1, 2 and 3, one kind after
            // another, and 32 / 7 = 4 starts again with the first.
            if (i++ % 7 != 3) continue;
            const Damage d = kinds[(i / 7) % 4];
            if (d == Damage::kMissing) {
                // Checked, because a tile that stayed on the disk would be valid and not missing.
                ASSERT_EQ(std::remove(TreePath(root, k).c_str()), 0);
                expected[k] = StoredTile::kMissing;
            } else {
                Spill(TreePath(root, k), Damaged(d, verifytest::TileBytes(k)));
                expected[k] = StoredTile::kInvalid;
            }
        }
        // A zoom whose folder is not there at all: all its tiles missing.
        const int deeper = a.maxZoom + 1;
        // Only the expectation is entered and nothing is written, so this zoom has neither folders
        // nor tiles.
        for (const Key& k : Tiles(a.area, deeper, deeper)) expected[k] = StoredTile::kMissing;

        VerifyOptions options;
        options.area = a.area;
        options.minZoom = a.minZoom;
        options.maxZoom = deeper;
        options.output = CString::FromUtf8(root);
        ExpectSeen(Look(options), expected, a.minZoom, deeper);
    }
}

// A finished archive with a damaged entry and one left out, and an
// interrupted run's sidecar: verify reads both and writes neither.
TEST(Verify, CountsOfAPmtilesArchiveAndItsSidecarAfterPlantedDamage) {
    const auto& a = kAreas[0];
    const std::set<Key> area = Tiles(a.area, a.minZoom, a.maxZoom);
    for (const bool finished : {true, false}) {
        SCOPED_TRACE(finished ? "archive" : "sidecar");
        testpaths::TempDir dir;
        const std::string file = dir.path() + "/area.pmtiles";
        std::string error;
        std::unique_ptr<TileSink> sink =
            OpenArchiveSink(TileSinkKind::kPmtiles, CString::FromUtf8(file), ArchiveInfo(), &error);
        ASSERT_NE(sink, nullptr) << error;
        std::map<Key, StoredTile> expected;
        int i = 0;
        Key damaged;
        for (const Key& k : area) {
            expected[k] = StoredTile::kValid;
            // i is raised here for each tile, the skipped one too. Position 5 is left out, and the
            // check for 9 after the increment picks position 8. The two must differ, as a tile
            // never stored could not be found and damaged below.
            if (i++ == 5) {
                expected[k] = StoredTile::kMissing;
                continue;
            }
            if (i == 9) damaged = k;
            ASSERT_TRUE(sink->Store(TileRef{std::get<0>(k), std::get<1>(k), std::get<2>(k)}, verifytest::TileBytes(k)));
        }
        // Finish(true) leaves the archive itself, Finish(false) only the ".resume" file, as an
        // interrupted run would.
        ASSERT_TRUE(sink->Finish(finished, &error)) << error;
        // Lets go of the sink before the test reads and rewrites the file it was working on.
        sink.reset();
        const std::string stored = finished ? file : file + ".resume";
        ASSERT_TRUE(Exists(stored));
        ASSERT_EQ(Exists(file + ".resume"), !finished);
        // The damaged entry: one byte of its tile flipped where the archive
        // (or the sidecar) holds it.
        std::string bytes = Slurp(stored);
        const std::string tile = verifytest::TileBytes(damaged);
        // Works because the tile lies in the file byte for byte as it was stored, and because no
        // two tiles share their bytes. The two checks below make sure that it is found, and only
        // once.
        const size_t at = bytes.find(tile);
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(bytes.find(tile, at + 1), std::string::npos);
        // Changed in place: the file keeps its length, so every other entry stays where the
        // archive expects it.
        bytes[at + tile.size() / 2] = static_cast<char>(bytes[at + tile.size() / 2] ^ 0x01);
        Spill(stored, bytes);
        expected[damaged] = StoredTile::kInvalid;
        if (!finished) {
            // A record cut off by a kill at the sidecar's end is passed over,
            // and stays as it is.
            bytes += std::string("TL\x03", 3) + std::string(12, '\x01');
            // The tail goes into bytes as well as into the file, so the comparison at the end also
            // proves that verify did not trim it.
            Spill(stored, bytes);
        }

        VerifyOptions options;
        options.area = a.area;
        options.minZoom = a.minZoom;
        options.maxZoom = a.maxZoom;
        options.output = CString::FromUtf8(file);
        options.kind = TileSinkKind::kPmtiles;
        ExpectSeen(Look(options), expected, a.minZoom, a.maxZoom);
        // Compared with the damaged bytes, not with what the sink wrote: verify must not repair
        // what it finds.
        EXPECT_EQ(Slurp(stored), bytes) << "the file is read, never written";
        EXPECT_EQ(Exists(file), finished) << "no archive made";
        EXPECT_EQ(Exists(file + ".resume"), !finished) << "no sidecar made";
    }
}

TEST(Verify, AnOutputThatCannotBeReadIsAnErrorAndLeftAsItIs) {
    testpaths::TempDir dir;
    const std::string notArchive = dir.path() + "/text.pmtiles";
    Spill(notArchive, "not an archive at all, some text that is long enough to hold a header of 127 bytes "
                      "and more, more, more, more, more, more, more, more, more.");
    const std::string notSidecar = dir.path() + "/side.pmtiles";
    // Only the sidecar is made, not the archive it belongs to, so verify is given a path that does
    // not exist and has to turn to the ".resume" file beside it.
    Spill(notSidecar + ".resume", "garbage");
    const struct {
        const char* what;
        std::string path;
        TileSinkKind kind;
        const char* says;
    } cases[] = {
        {"no tree", dir.path() + "/none", TileSinkKind::kFolder, "no such folder"},
        {"a file for a tree", notArchive, TileSinkKind::kFolder, "no such folder"},
        {"no archive", dir.path() + "/none.pmtiles", TileSinkKind::kPmtiles, "no such file"},
        {"not an archive", notArchive, TileSinkKind::kPmtiles, "cannot read"},
        {"not a sidecar", notSidecar, TileSinkKind::kPmtiles, "is not a sidecar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Empty for the paths that do not exist, which is why the files that must not appear are
        // looked for by name after the loop.
        const std::string before = Slurp(c.path);
        VerifyOptions options;
        options.area = kAreas[0].area;
        options.minZoom = 3;
        options.maxZoom = 3;
        options.output = CString::FromUtf8(c.path);
        options.kind = c.kind;
        int seen = 0;
        const VerifyResult r = VerifyOutput(options, [&seen](const TileRef&, StoredTile) { ++seen; });
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
        // The error must come before any tile is judged. Otherwise an unreadable output could pass
        // for one with every tile missing.
        EXPECT_EQ(seen, 0);
        EXPECT_TRUE(r.zooms.empty());
        EXPECT_FALSE(r.Complete());
        EXPECT_EQ(Slurp(c.path), before);
    }
    EXPECT_FALSE(Exists(dir.path() + "/none.pmtiles.resume"));
    EXPECT_FALSE(Exists(notArchive + ".resume"));
}

// A zoom folder or a column folder that is a link is not read through, as
// a run does not write through it, unless the user says so.
TEST(Verify, ATreesFolderThatIsALinkStopsItUnlessFollowed) {
    const GeoArea area = kAreas[0].area;
    const int zoom = 3;
    const std::set<Key> tiles = Tiles(area, zoom, zoom);
    for (const bool column : {false, true}) {
        SCOPED_TRACE(column ? "column" : "zoom");
        testpaths::TempDir dir;
        const std::string root = dir.path() + "/tiles", elsewhere = dir.path() + "/elsewhere";
        // The lowest column of the set, here column 3 at zoom 3. The area has column 4 too, which
        // stays an ordinary folder when only the column is linked.
        const Key first = *tiles.begin();
        const std::string linked = column ? "/" + std::to_string(zoom) + "/" + std::to_string(std::get<1>(first))
                                          : "/" + std::to_string(zoom);
        for (const Key& k : tiles) {
            std::string path = TreePath(root, k);
            // The slash at the end keeps a folder whose name merely begins the same, such as 30
            // beside 3, from matching. Tile 3/3/4 goes to elsewhere/3/4.png when the zoom is
            // linked and to elsewhere/4.png when the column is.
            if (path.compare(0, root.size() + linked.size() + 1, root + linked + "/") == 0)
                path = elsewhere + path.substr(root.size() + linked.size());
            ASSERT_TRUE(MakeFolderTree(CString::FromUtf8(path.substr(0, path.rfind('/')))));
            Spill(path, verifytest::TileBytes(k));
        }
        // The folder that will hold the link. With the whole zoom linked, every tile went
        // elsewhere and the root has not been made yet.
        ASSERT_TRUE(MakeFolderTree(CString::FromUtf8(column ? root + "/" + std::to_string(zoom) : root)));
        std::string why;
        ASSERT_TRUE(testpaths::PlantFolderLink(root + linked, elsewhere, &why)) << why;
        VerifyOptions options;
        options.area = area;
        options.minZoom = options.maxZoom = zoom;
        options.output = CString::FromUtf8(root);
        const Seen refused = Look(options);
        EXPECT_NE(refused.result.error.find("is a link"), std::string::npos) << refused.result.error;
        // Empty for the linked column as well, although the other column is an ordinary folder
        // with valid tiles: one link stops the whole run.
        EXPECT_TRUE(refused.states.empty()) << "nothing of the linked folder is judged";
        // The same tree again with only this option changed. All tiles now come out valid, so the
        // link was the sole reason for the refusal.
        options.followLinks = true;
        std::map<Key, StoredTile> expected;
        for (const Key& k : tiles) expected[k] = StoredTile::kValid;
        ExpectSeen(Look(options), expected, zoom, zoom);
    }
}

}  // namespace
