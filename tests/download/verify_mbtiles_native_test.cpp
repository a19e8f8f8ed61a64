// Verify over an MBTiles file whose blobs were damaged behind the writer's
// back, through SQLite itself; and the file left byte for byte as it was.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "download/verify.h"
#include "tests/download/verify_fixtures.h"
#include "tests/support/paths.h"

namespace {

using verifytest::Key;

// A file that cannot be opened reads as an empty string, the same as an empty file, so whether a
// file exists has to be checked separately.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the blob of one tile (its row counted from the south).
void PutBlob(const std::string& file, const Key& k, const std::string& blob) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE tiles SET tile_data = ?1 WHERE zoom_level = ?2 AND tile_column = ?3 AND tile_row = ?4",
                                 -1, &q, nullptr),
              SQLITE_OK);
    const int z = std::get<0>(k);
    sqlite3_bind_blob(q, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(q, 2, z);
    sqlite3_bind_int(q, 3, std::get<1>(k));
    // The key's row counts from the north, the table's from the south: at zoom 2, row 0 is stored
    // as 4 - 1 - 0 = 3.
    sqlite3_bind_int(q, 4, (1 << z) - 1 - std::get<2>(k));
    EXPECT_EQ(sqlite3_step(q), SQLITE_DONE);
    // An UPDATE that matches no row also ends in SQLITE_DONE. Only the count of changed rows shows
    // that the damage was planted.
    EXPECT_EQ(sqlite3_changes(db), 1);
    // The statement has to go first: sqlite3_close fails with SQLITE_BUSY while one is still open.
    sqlite3_finalize(q);
    sqlite3_close(db);
}

void Exec(const std::string& file, const char* sql) {
    sqlite3* db = nullptr;
    // sqlite3_open creates a database that is not there yet, which is how the second test gets its
    // file of another kind.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

GeoArea Box() {
    GeoArea area;
    area.kind = GeoArea::kBbox;
    area.west = -30;
    area.south = -25;
    area.east = 33;
    area.north = 35;
    return area;
}

TEST(VerifyMbtiles, CountsAfterDamagedBlobsAndTheFileUnchanged) {
    testpaths::TempDir dir;
    const std::string file = dir.path() + "/area.mbtiles";
    const GeoArea area = Box();
    // The set is sorted by zoom, column and row, so a position names the same tile in the storing
    // loop and in the damaging one. The box has 4, 4, 16 and 42 tiles at zooms 2 to 5: positions 4
    // and 7 fall in zoom 3, 11 and 20 in zoom 4, and zooms 2 and 5 stay whole.
    const std::set<Key> tiles = verifytest::Tiles(area, 2, 5);
    std::string error;
    {
        // The sink lives in this block alone, so it is gone before PutBlob opens the same file
        // through SQLite.
        std::unique_ptr<TileSink> sink =
            OpenArchiveSink(TileSinkKind::kMbtiles, CString::FromUtf8(file), ArchiveInfo(), &error);
        ASSERT_NE(sink, nullptr) << error;
        int i = 0;
        for (const Key& k : tiles)
            if (i++ != 4)
                ASSERT_TRUE(sink->Store(TileRef{std::get<0>(k), std::get<1>(k), std::get<2>(k)}, verifytest::TileBytes(k)));
        ASSERT_TRUE(sink->Finish(true, &error)) << error;
    }
    std::map<Key, StoredTile> expected;
    int i = 0;
    for (const Key& k : tiles) {
        StoredTile state = StoredTile::kValid;
        std::string blob = verifytest::TileBytes(k);
        switch (i++) {
            case 4: state = StoredTile::kMissing; break;  // never stored
            case 7:  // a blob damaged: one byte flipped
                // The length stays the same, so the blob's size cannot give the damage away.
                blob[blob.size() / 2] = static_cast<char>(blob[blob.size() / 2] ^ 0x08);
                PutBlob(file, k, blob);
                state = StoredTile::kInvalid;
                break;
            case 11:  // cut short
                // The last 12 bytes of a PNG are its empty IEND chunk: length, type and CRC of
                // four bytes each. All the picture data is still there.
                PutBlob(file, k, blob.substr(0, blob.size() - 12));
                state = StoredTile::kInvalid;
                break;
            case 20:  // an error page where a tile was
                PutBlob(file, k, "<!DOCTYPE html><title>503</title>");
                state = StoredTile::kInvalid;
                break;
            default: break;
        }
        expected[k] = state;
    }
    // A row outside the area, damaged: not looked at.
    Exec(file, "INSERT INTO tiles VALUES (2, 0, 0, x'3c21')");
    // Taken after the last planted change, so any difference found later comes from verify.
    const std::string before = Slurp(file);

    VerifyOptions options;
    options.area = area;
    options.minZoom = 2;
    options.maxZoom = 5;
    options.output = CString::FromUtf8(file);
    options.kind = TileSinkKind::kMbtiles;
    std::map<Key, StoredTile> seen;
    const VerifyResult r = VerifyOutput(options, [&seen](const TileRef& t, StoredTile s) { seen[Key(t.zoom, t.x, t.y)] = s; });
    ASSERT_TRUE(r.error.empty()) << r.error;
    // Comparing whole maps also catches a tile that was passed over or one from outside the area,
    // such as the row just inserted.
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(r.zooms.size(), 4u);
    for (const VerifyZoomCounts& c : r.zooms) {
        int64_t n = 0, valid = 0, invalid = 0, missing = 0;
        for (const auto& e : expected) {
            if (std::get<0>(e.first) != c.zoom) continue;
            ++n;
            // Each comparison adds 1 or 0. Zoom 3 comes to 4 tiles: 2 valid, 1 invalid and 1
            // missing.
            valid += e.second == StoredTile::kValid;
            invalid += e.second == StoredTile::kInvalid;
            missing += e.second == StoredTile::kMissing;
        }
        EXPECT_EQ(c.tiles, n) << c.zoom;
        EXPECT_EQ(c.valid, valid) << c.zoom;
        EXPECT_EQ(c.invalid, invalid) << c.zoom;
        EXPECT_EQ(c.missing, missing) << c.zoom;
    }
    EXPECT_FALSE(r.Complete());
    EXPECT_EQ(Slurp(file), before) << "read, never written";
    // SQLite puts its rollback journal beside the database under this name; one left here would
    // mean that a write had been started.
    EXPECT_FALSE(std::ifstream(file + "-journal").good());
}

TEST(VerifyMbtiles, AFileThatIsNoMbtilesOrIsMissingIsAnError) {
    testpaths::TempDir dir;
    const std::string other = dir.path() + "/other.mbtiles";
    Exec(other, "CREATE TABLE notes (text TEXT)");
    const struct {
        const char* what;
        std::string path;
        const char* says;
    } cases[] = {
        {"another database", other, "another kind"},
        {"missing", dir.path() + "/none.mbtiles", "no such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = Slurp(c.path);
        VerifyOptions options;
        options.area = Box();
        options.minZoom = options.maxZoom = 3;
        options.output = CString::FromUtf8(c.path);
        options.kind = TileSinkKind::kMbtiles;
        const VerifyResult r = VerifyOutput(options, nullptr);
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
        EXPECT_EQ(Slurp(c.path), before);
    }
    // The comparison above cannot see this, since a missing file and an empty one both read as an
    // empty string.
    EXPECT_FALSE(std::ifstream(dir.path() + "/none.mbtiles").good()) << "no file made";
}

}  // namespace
