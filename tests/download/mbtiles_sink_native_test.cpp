// The MBTiles sink's batches, as another reader of the file sees them: 256
// tiles a commit (a tile and its validators in the same one), and a tile told
// as kept only once its batch is in the file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/tile_sink.h"
#include "tests/support/paths.h"

namespace {

// Rows of a table as a second connection sees them: committed ones only.
int64_t CommittedRows(const std::string& file, const char* table) {
    sqlite3* db = nullptr;
    int64_t rows = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* q = nullptr;
        const std::string sql = std::string("SELECT count(*) FROM ") + table;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
            rows = sqlite3_column_int64(q, 0);
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return rows;
}

struct Told {
    int64_t kept = 0, lost = 0;
};

Told Settle(TileSink& sink) {
    std::vector<TileSink::Settled> settled;
    sink.Settle(&settled);
    Told told;
    for (const TileSink::Settled& batch : settled) (batch.kept ? told.kept : told.lost) += batch.tiles;
    return told;
}

std::unique_ptr<TileSink> Open(const std::string& file) {
    std::string error;
    ArchiveInfo info;
    info.name = "batches";
    auto sink = OpenArchiveSink(TileSinkKind::kMbtiles, CString::FromUtf8(file), info, &error);
    EXPECT_NE(sink, nullptr) << error;
    return sink;
}

// Tile i of a zoom-10 block: distinct for every i below 1024 * 1024.
TileRef Nth(int i) { return TileRef{10, i % 1024, i / 1024}; }

TEST(MbtilesSink, ABatchIs256TilesWithTheirValidators) {
    testpaths::TempDir dir;
    const std::string file = dir.path() + "/batches.mbtiles";
    auto sink = Open(file);
    ASSERT_NE(sink, nullptr);
    ASSERT_TRUE(sink->Batched());
    std::string error;
    TileValidators v;
    v.etag = "\"e\"";
    // As the writer thread goes: a stored tile's Store, then its KeepValidators.
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(sink->Store(Nth(i), "body " + std::to_string(i)));
        ASSERT_TRUE(sink->KeepValidators(Nth(i), v, &error)) << error;
        ASSERT_EQ(CommittedRows(file, "tiles"), 0) << "committed after " << i + 1 << " tiles";
        ASSERT_EQ(Settle(*sink).kept, 0) << i;
    }
    // The 257th tile opens the next batch: the first 256 are in the file,
    // each with its validators.
    ASSERT_TRUE(sink->Store(Nth(256), "body 256"));
    EXPECT_EQ(CommittedRows(file, "tiles"), 256);
    EXPECT_EQ(CommittedRows(file, "tile_validators"), 256);
    EXPECT_EQ(Settle(*sink).kept, 256);
    ASSERT_TRUE(sink->KeepValidators(Nth(256), v, &error)) << error;
    // A refresh's unchanged tiles write validators only, and count as tiles.
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(sink->KeepValidators(Nth(i), v, &error)) << error;
    EXPECT_EQ(CommittedRows(file, "tiles"), 256);
    ASSERT_TRUE(sink->KeepValidators(Nth(300), v, &error)) << error;  // the 257th of this batch
    EXPECT_EQ(CommittedRows(file, "tiles"), 257);
    EXPECT_EQ(CommittedRows(file, "tile_validators"), 257);
    const Told told = Settle(*sink);
    EXPECT_EQ(told.kept, 1) << "the one stored tile of the batch";
    EXPECT_EQ(told.lost, 0);
    // CommitPending commits what is held; Finish leaves nothing held.
    ASSERT_TRUE(sink->Store(Nth(301), "body 301"));
    ASSERT_TRUE(sink->CommitPending(&error)) << error;
    EXPECT_EQ(CommittedRows(file, "tiles"), 258);
    EXPECT_EQ(Settle(*sink).kept, 1) << "tile 301, in the batch that 300's validators began";
    ASSERT_TRUE(sink->Finish(true, &error)) << error;
    EXPECT_EQ(Settle(*sink).kept, 0);
}

// A file that cannot grow (RLIMIT_FSIZE, as a full disk): every tile told as
// kept is in the file afterwards, and none told as lost.
TEST(MbtilesSink, ABatchThatCannotBeCommittedIsToldAsLost) {
    testpaths::TempDir dir;
    const std::string file = dir.path() + "/full.mbtiles";
    auto sink = Open(file);
    ASSERT_NE(sink, nullptr);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit small = before;
    small.rlim_cur = 600 * 1024;  // room for a batch or two of these tiles
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string body(1500, 'b');
    Told told;
    int64_t stored = 0, refused = 0;
    std::string error;
    for (int i = 0; i < 2000 && told.lost == 0; ++i) {
        if (sink->Store(Nth(i), body + std::to_string(i))) {
            ++stored;
            sink->KeepValidators(Nth(i), TileValidators(), &error);
        } else {
            ++refused;
        }
        const Told now = Settle(*sink);
        told.kept += now.kept;
        told.lost += now.lost;
    }
    sink->Finish(false, &error);
    const Told last = Settle(*sink);
    told.kept += last.kept;
    told.lost += last.lost;
    sink.reset();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_GT(told.kept, 0);
    EXPECT_GT(told.lost, 0);
    // Every tile Store took is told once, as kept or as lost.
    EXPECT_EQ(told.kept + told.lost, stored) << refused << " refused";
    EXPECT_EQ(CommittedRows(file, "tiles"), told.kept);
}

}  // namespace

namespace {

// The value of a metadata row as another reader sees it; "" when none.
std::string MetadataValue(const std::string& file, const char* name) {
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT value FROM metadata WHERE name = ?1", -1, &q, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(q, 1, name, -1, SQLITE_STATIC);
            if (sqlite3_step(q) == SQLITE_ROW && sqlite3_column_text(q, 0) != nullptr)
                value = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
        }
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return value;
}

}  // namespace

// A file of another writer whose metadata tells no bounds: its bounds are
// those of all its tiles, every zoom's, merged with the run's area. Here the
// north-west tile of zoom 3 and the south-east tile of zoom 5: the world.
TEST(MbtilesSink, BoundsNotToldAreThoseOfTheTilesOfEveryZoom) {
    testpaths::TempDir dir;
    const std::string file = dir.path() + "/other.mbtiles";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE metadata (name TEXT, value TEXT);"
                           "INSERT INTO metadata VALUES ('name', 'other'), ('format', 'png');"
                           "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
                           // Rows counted from the south: 3/0/0 and 5/31/31.
                           "INSERT INTO tiles VALUES (3, 0, 7, x'00'), (5, 31, 0, x'00');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ArchiveInfo info;
    info.west = 10, info.south = 10, info.east = 11, info.north = 11;
    info.minZoom = info.maxZoom = 4;
    std::string error;
    auto sink = OpenArchiveSink(TileSinkKind::kMbtiles, CString::FromUtf8(file), info, &error);
    ASSERT_NE(sink, nullptr) << error;
    ASSERT_TRUE(sink->Finish(true, &error)) << error;
    sink.reset();
    EXPECT_EQ(MetadataValue(file, "bounds"), "-180.000000,-85.051129,180.000000,85.051129");
    EXPECT_EQ(MetadataValue(file, "minzoom"), "3");
    EXPECT_EQ(MetadataValue(file, "maxzoom"), "5");
}
