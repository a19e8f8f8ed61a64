#include "download/mbtiles_sink.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "download/tile_validity.h"
#include "platform/file.h"
#include "geo/tile_math.h"

namespace {

// A batch is committed at this many tiles, or once it is this old.
constexpr int kBatchTiles = 256;
// The age is tested only when something more is written, so a batch that gets no further writes
// stays open until Idle, Finish or the destructor commits it.
constexpr auto kBatchAge = std::chrono::seconds(1);
// How long a statement waits for a lock held by a reader of the file.
constexpr int kBusyMilliseconds = 10000;

// The tiles as a table, as this program makes them.
const char kTilesTable[] =
    "CREATE TABLE IF NOT EXISTS tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
    "CREATE UNIQUE INDEX IF NOT EXISTS tile_index ON tiles (zoom_level, tile_column, tile_row);";
// The tiles as the view of mbutil and tilelive: "map" names each tile's image
// by its id, "images" holds each distinct image once. The indexes are theirs
// (by their names): one row per tile, one image per id.
const char kTilesView[] =
    "CREATE UNIQUE INDEX IF NOT EXISTS map_index ON map (zoom_level, tile_column, tile_row);"
    "CREATE UNIQUE INDEX IF NOT EXISTS images_id ON images (tile_id);";

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS metadata (name TEXT, value TEXT);"
    "CREATE UNIQUE INDEX IF NOT EXISTS metadata_name ON metadata (name);"
    // What each tile was served with, for a refresh to ask with; readers of
    // MBTiles pass over a table they do not know.
    "CREATE TABLE IF NOT EXISTS tile_validators (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
    " etag TEXT, last_modified TEXT, fetched_at INTEGER, expires_at INTEGER);"
    "CREATE UNIQUE INDEX IF NOT EXISTS tile_validators_index ON tile_validators (zoom_level, tile_column, tile_row);";

// The row as MBTiles counts it: from the south.
int TmsRow(const TileRef& tile) { return (1 << tile.zoom) - 1 - tile.y; }

// Owns one prepared statement for reuse. It cannot be copied, since two owners would finalize the
// same handle.
class Statement {
public:
    Statement() = default;
    ~Statement() { Finalize(); }
    // Clearing the pointer lets the destructor call this again after an explicit call, as
    // finalizing null does nothing.
    void Finalize() {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // Meant for one call per object: a second would overwrite the handle without finalizing the
    // first. The -1 tells SQLite to read the text up to its terminating null.
    bool Prepare(sqlite3* db, const char* sql) { return sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) == SQLITE_OK; }
    sqlite3_stmt* get() const { return m_stmt; }
    // Binds the tile's three keys as parameters 1 to 3.
    void BindTile(const TileRef& tile) {
        sqlite3_bind_int(m_stmt, 1, tile.zoom);
        sqlite3_bind_int(m_stmt, 2, tile.x);
        // For zoom 3 and y 2 the stored row is 8 - 1 - 2 = 5.
        sqlite3_bind_int(m_stmt, 3, TmsRow(tile));
    }
    // Steps once to its end and resets; true when it finished.
    bool Run() {
        // Only for statements that return no rows: a SELECT that finds one gives SQLITE_ROW, which
        // counts as false here. The result is kept before the reset, and clearing the bindings
        // drops pointers to the caller's data.
        const int rc = sqlite3_step(m_stmt);
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        return rc == SQLITE_DONE;
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

class MbtilesSink : public TileSink {
public:
    explicit MbtilesSink(const CString& target) : m_target(target), m_name(target.ToUtf8()) {}

    ~MbtilesSink() override {
        std::string ignored;
        Commit(&ignored);
        // Every statement goes before the connection can close.
        for (Statement* statement : {&m_select, &m_insert, &m_delete, &m_begin, &m_commit, &m_selectValidators,
                                       &m_putValidators, &m_deleteValidators, &m_image, &m_imageById})
            statement->Finalize();
        sqlite3_close(m_db);
    }

    bool Open(const ArchiveInfo& info, std::string* error) {
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
        if (sqlite3_open_v2(m_name.c_str(), &m_db, flags, nullptr) != SQLITE_OK) return Failed(error);
        sqlite3_busy_timeout(m_db, kBusyMilliseconds);
        // Nothing is written before the file is known to be one this program
        // writes into: a refused file stays as it was, byte for byte.
        std::string why;
        if (!ReadSchema(&why)) {
            *error = "cannot write " + m_name + ": " + why;
            return false;
        }
        if (!UseRollbackJournal(error)) return false;
        if (sqlite3_exec(m_db, "PRAGMA synchronous=FULL; PRAGMA cache_spill=OFF;", nullptr, nullptr, nullptr) !=
            SQLITE_OK)
            return Failed(error);
        if (!WriteSchema(info, error)) return false;
        return PrepareStatements() || Failed(error);
    }

    // Read only: SQLite itself refuses every write, so nothing of the file
    // changes; a file that is missing is not made.
    bool OpenToCheck(std::string* error) {
        if (PlatformGetPathKind(m_target) != kPathFile) {
            *error = "cannot read " + m_name + ": no such file";
            return false;
        }
        const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
        std::string why;
        // A run's commit holds the file for a moment; its reader waits, as a run's statements do.
        const bool opened = sqlite3_open_v2(m_name.c_str(), &m_db, flags, nullptr) == SQLITE_OK;
        if (opened) sqlite3_busy_timeout(m_db, kBusyMilliseconds);
        if (!opened || !ReadSchema(&why) ||
            !ReadTilesHeld() ||
            !m_select.Prepare(m_db,
                              "SELECT tile_data FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3")) {
            if (why.empty()) why = m_db != nullptr ? sqlite3_errmsg(m_db) : "out of memory";
            *error = "cannot read " + m_name + ": " + why;
            return false;
        }
        return true;
    }

    // The rollback journal, never the write-ahead log: every committed tile
    // is then in the file itself, so the file copied alone holds it and a
    // finished file opens on a read-only medium (a reader of a WAL file needs
    // files beside it). With no spill, a batch reaches the file only at its
    // commit: a kill before that leaves the file as the last commit made it,
    // whether or not the journal goes with it. A file left in WAL mode (by an
    // earlier version) is taken out of it here.
    bool UseRollbackJournal(std::string* error) {
        Statement journal;
        const bool rollback = journal.Prepare(m_db, "PRAGMA journal_mode=DELETE") &&
                              sqlite3_step(journal.get()) == SQLITE_ROW &&
                              sqlite3_column_text(journal.get(), 0) != nullptr &&
                              std::string(reinterpret_cast<const char*>(sqlite3_column_text(journal.get(), 0))) ==
                                  "delete";
        if (rollback) return true;
        // Another program holds the file in WAL mode.
        *error = "cannot write " + m_name + ": it cannot leave WAL mode while another program has it open";
        return false;
    }

    // The statements of a run, for the tiles as a table or as a view.
    bool PrepareStatements() {
        // Into a view's tables, an image goes once under its id and the tile
        // names it; a tile replaced gets no grid of its old image.
        const bool ok =
            m_view ? m_insert.Prepare(m_db,
                                      "INSERT OR REPLACE INTO map (zoom_level, tile_column, tile_row, tile_id) "
                                      "VALUES (?1, ?2, ?3, ?4)") &&
                         m_image.Prepare(m_db, "INSERT INTO images (tile_id, tile_data) VALUES (?1, ?2)") &&
                         m_imageById.Prepare(m_db, "SELECT tile_data FROM images WHERE tile_id = ?1")
                   : m_insert.Prepare(m_db,
                                      "INSERT OR REPLACE INTO tiles (zoom_level, tile_column, tile_row, tile_data) "
                                      "VALUES (?1, ?2, ?3, ?4)");
        return ok &&
               m_select.Prepare(m_db,
                                "SELECT tile_data FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3") &&
               m_delete.Prepare(m_db, m_view ? "DELETE FROM map WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3"
                                             : "DELETE FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3") &&
               m_selectValidators.Prepare(m_db,
                                          "SELECT etag, last_modified, fetched_at, expires_at FROM tile_validators "
                                          "WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3") &&
               m_putValidators.Prepare(m_db,
                                       "INSERT OR REPLACE INTO tile_validators (zoom_level, tile_column, tile_row, etag, "
                                       "last_modified, fetched_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)") &&
               m_deleteValidators.Prepare(
                   m_db, "DELETE FROM tile_validators WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3") &&
               m_begin.Prepare(m_db, "BEGIN IMMEDIATE") && m_commit.Prepare(m_db, "COMMIT");
    }

    // The tables this program writes, each with the columns it writes.
    struct KnownTable {
        const char* name;
        std::vector<const char*> columns;
    };
    static const std::vector<KnownTable>& KnownTables() {
        static const std::vector<KnownTable> tables = {
            {"metadata", {"name", "value"}},
            {"tiles", {"zoom_level", "tile_column", "tile_row", "tile_data"}},
            {"tile_validators",
             {"zoom_level", "tile_column", "tile_row", "etag", "last_modified", "fetched_at", "expires_at"}},
            // Written only when the tiles are their view.
            {"map", {"zoom_level", "tile_column", "tile_row", "tile_id"}},
            {"images", {"tile_data", "tile_id"}},
        };
        return tables;
    }
    static bool OfView(const std::string& name) { return name == "map" || name == "images"; }

    // True for a file with no schema yet, or an MBTiles file whose tables
    // take what this program writes as it is written: each of them a table
    // with its columns and no trigger on it. Reads only; *why for a refusal.
    bool ReadSchema(std::string* why) {
        std::vector<std::string> present;
        bool any = false;
        if (!ReadTables(&present, &any, why)) return false;
        const auto has = [&present](const char* name) {
            return std::find(present.begin(), present.end(), name) != present.end();
        };
        if (m_view && (!has("map") || !has("images"))) {
            *why = "its tiles are a view, not a table, and not one over the tables map and images of mbutil and "
                   "tilelive; write into a new file (another --out), or make tiles a table of its rows first";
            return false;
        }
        // Tables of its own and no metadata: the database of another program.
        if (any && !has("metadata")) {
            *why = "it is an SQLite database of another kind (no metadata table)";
            return false;
        }
        for (const KnownTable& known : KnownTables())
            if (has(known.name) && (!OfView(known.name) || m_view) && !HasColumns(known, why)) return false;
        return true;
    }

    // The known tables of the file into *present (the tiles as a view only
    // setting m_view), *any when it has a schema at all. False with *why for
    // a trigger on a known table, or one of them that is no table.
    bool ReadTables(std::vector<std::string>* present, bool* any, std::string* why) {
        Statement q;
        if (!q.Prepare(m_db, "SELECT type, name, tbl_name FROM sqlite_master")) {
            *why = sqlite3_errmsg(m_db);
            return false;
        }
        auto text = [&q](int column) {
            const unsigned char* t = sqlite3_column_text(q.get(), column);
            return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string();
        };
        int rc;
        while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
            *any = true;
            const std::string type = text(0), name = text(1), table = text(2);
            for (const KnownTable& known : KnownTables()) {
                // A trigger could drop or rewrite what is stored, behind the
                // count of what was stored.
                if (type == "trigger" && table == known.name) {
                    *why = "it has a trigger (" + name + ") on its table " + table;
                    return false;
                }
                if (name != known.name) continue;
                // The tiles as the view of a deduplicating writer are written
                // through its tables; any other kind is not written into.
                if (name == "tiles" && type == "view") {
                    m_view = true;
                    continue;
                }
                if (type != "table") {
                    *why = "its " + name + " are a " + type + ", not a table";
                    return false;
                }
                present->push_back(name);
            }
        }
        if (rc != SQLITE_DONE) {
            *why = sqlite3_errmsg(m_db);
            return false;
        }
        return true;
    }

    // Whether the table known has every column this program writes.
    bool HasColumns(const KnownTable& known, std::string* why) {
        Statement info;
        if (!info.Prepare(m_db, (std::string("PRAGMA table_info(") + known.name + ")").c_str())) {
            *why = sqlite3_errmsg(m_db);
            return false;
        }
        std::vector<std::string> columns;
        while (sqlite3_step(info.get()) == SQLITE_ROW) {
            const unsigned char* column = sqlite3_column_text(info.get(), 1);
            if (column != nullptr) columns.emplace_back(reinterpret_cast<const char*>(column));
        }
        for (const char* wanted : known.columns) {
            if (std::find(columns.begin(), columns.end(), wanted) != columns.end()) continue;
            *why = std::string(OfView(known.name) ? "its tiles are a view, and its table " : "its table ") + known.name +
                   " has no column " + wanted;
            return false;
        }
        return true;
    }

    // The tables, their indexes and the metadata in one transaction: a file
    // whose rows refuse an index (duplicate tiles) is left as it was. The
    // metadata tells of the whole file: what it held (its texts, its bounds,
    // else those of its deepest tiles) merged with this run's.
    bool WriteSchema(const ArchiveInfo& info, std::string* error) {
        if (sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return Failed(error);
        bool written = sqlite3_exec(m_db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK &&
                       sqlite3_exec(m_db, m_view ? kTilesView : kTilesTable, nullptr, nullptr, nullptr) == SQLITE_OK;
        if (written && m_view && !ViewShowsWhatIsWritten()) {
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            *error = "cannot write " + m_name +
                     ": its tiles are a view that does not show what is written into its tables map and images; "
                     "write into a new file (another --out)";
            return false;
        }
        HeldArchiveInfo held;
        int minZoom = info.minZoom, maxZoom = info.maxZoom;
        written = written && ReadTilesHeld() && ReadHeld(&held) && (m_empty || TileZooms(&minZoom, &maxZoom)) &&
                  (m_empty || held.bounds || BoundsOfTiles(minZoom, maxZoom, &held));
        if (written) {
            m_info = MergedArchiveInfo(info, &held, minZoom, maxZoom);
            written = PutMetadata();
        }
        written = written && sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (written) return true;
        Failed(error);
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }

    // Whether the file holds tiles (m_empty), and then their format, which
    // stays; a file without tiles takes that of its first.
    bool ReadTilesHeld() {
        // A file with no tile yet has nothing to check: every column is
        // fresh, as one this run made in the tree.
        Statement any;
        if (!any.Prepare(m_db, "SELECT 1 FROM tiles LIMIT 1")) return false;
        m_empty = sqlite3_step(any.get()) == SQLITE_DONE;
        if (m_empty) return true;
        m_formatKnown = true;
        Statement format;
        if (format.Prepare(m_db, "SELECT value FROM metadata WHERE name = 'format'") &&
            sqlite3_step(format.get()) == SQLITE_ROW && sqlite3_column_text(format.get(), 0) != nullptr) {
            const TileFormat held = TileFormatOfMbtiles(reinterpret_cast<const char*>(sqlite3_column_text(format.get(), 0)));
            if (held != TileFormat::kOther) m_format = held;
        }
        return true;
    }

    // The box of the tiles of every zoom of minZoom..maxZoom together, for a
    // file whose metadata has none.
    bool BoundsOfTiles(int minZoom, int maxZoom, HeldArchiveInfo* held) {
        for (int z = minZoom; z <= maxZoom; ++z) {
            HeldArchiveInfo zoom;
            if (!TileBounds(z, &zoom)) return false;
            if (!zoom.bounds) continue;
            if (!held->bounds) {
                held->bounds = true;
                held->west = zoom.west, held->south = zoom.south, held->east = zoom.east, held->north = zoom.north;
            }
            held->west = std::min(held->west, zoom.west);
            held->south = std::min(held->south, zoom.south);
            held->east = std::max(held->east, zoom.east);
            held->north = std::max(held->north, zoom.north);
        }
        return true;
    }

    // Every metadata row of m_info; the format the file holds stays.
    bool PutMetadata() {
        const std::string adjusted = AdjustedBoundsText(m_info);
        const std::pair<const char*, const std::string*> rows[] = {
            {"attribution", m_info.attribution ? &*m_info.attribution : nullptr},
            {"description", m_info.description ? &*m_info.description : nullptr},
            {"antimeridian_adjusted_bounds", adjusted.empty() ? nullptr : &adjusted},
        };
        const std::string name = *m_info.name, format = MbtilesFormatName(m_format), type = "baselayer",
                          bounds = BoundsText(m_info);
        bool written = PutMeta("name", &name) && PutMeta("format", &format) && PutMeta("type", &type) &&
                       PutMeta("bounds", &bounds) && PutZooms();
        for (const auto& row : rows) written = written && PutMeta(row.first, row.second);
        return written;
    }

    // Whether a tile written into map and images reads back through the view
    // as it was written: a probe at a place no tile has, taken back at once.
    bool ViewShowsWhatIsWritten() {
        if (sqlite3_exec(m_db,
                         "SAVEPOINT probe;"
                         "INSERT INTO images (tile_id, tile_data) VALUES ('vexlor-probe', x'7665786c6f72');"
                         "INSERT INTO map (zoom_level, tile_column, tile_row, tile_id) VALUES (-1, -1, -1, 'vexlor-probe');",
                         nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_exec(m_db, "ROLLBACK TO probe; RELEASE probe;", nullptr, nullptr, nullptr);
            return false;
        }
        Statement q;
        int rows = 0;
        bool same = false;
        if (q.Prepare(m_db, "SELECT tile_data FROM tiles WHERE zoom_level = -1 AND tile_column = -1 AND tile_row = -1")) {
            while (sqlite3_step(q.get()) == SQLITE_ROW) {
                ++rows;
                const void* data = sqlite3_column_blob(q.get(), 0);
                same = data != nullptr && sqlite3_column_bytes(q.get(), 0) == 6 && std::memcmp(data, "vexlor", 6) == 0;
            }
        }
        q.Finalize();
        const bool undone = sqlite3_exec(m_db, "ROLLBACK TO probe; RELEASE probe;", nullptr, nullptr, nullptr) == SQLITE_OK;
        return undone && rows == 1 && same;
    }

    // The metadata rows as they were; unreadable values count as missing.
    bool ReadHeld(HeldArchiveInfo* held) {
        Statement q;
        if (!q.Prepare(m_db, "SELECT name, value FROM metadata")) return false;
        std::string bounds, adjusted;
        while (sqlite3_step(q.get()) == SQLITE_ROW) {
            const unsigned char* n = sqlite3_column_text(q.get(), 0);
            const unsigned char* v = sqlite3_column_text(q.get(), 1);
            if (n == nullptr || v == nullptr) continue;
            const std::string name(reinterpret_cast<const char*>(n)), value(reinterpret_cast<const char*>(v));
            if (name == "name") held->name = value;
            else if (name == "attribution") held->attribution = value;
            else if (name == "description") held->description = value;
            else if (name == "bounds") bounds = value;
            else if (name == "antimeridian_adjusted_bounds") adjusted = value;
        }
        // The narrow box first: the bounds of a box across span the world.
        held->bounds = ReadBoundsText(adjusted, &held->west, &held->south, &held->east, &held->north) ||
                       ReadBoundsText(bounds, &held->west, &held->south, &held->east, &held->north);
        return true;
    }

    // The zooms of the tiles in the file (each end one step of the index).
    bool TileZooms(int* minZoom, int* maxZoom) {
        Statement q;
        if (!q.Prepare(m_db, m_view ? "SELECT (SELECT min(zoom_level) FROM map), (SELECT max(zoom_level) FROM map)"
                                    : "SELECT (SELECT min(zoom_level) FROM tiles), (SELECT max(zoom_level) FROM tiles)") ||
            sqlite3_step(q.get()) != SQLITE_ROW)
            return false;
        if (sqlite3_column_type(q.get(), 0) == SQLITE_NULL) return true;  // no tile: as it was
        *minZoom = sqlite3_column_int(q.get(), 0);
        *maxZoom = sqlite3_column_int(q.get(), 1);
        return true;
    }

    // The box of the tiles of a zoom, for a file whose metadata has none
    // (each zoom's, as a run may have fetched another area at fewer zooms).
    bool TileBounds(int zoom, HeldArchiveInfo* held) {
        Statement q;
        if (zoom < 0 || zoom > 30 ||
            !q.Prepare(m_db, m_view ? "SELECT min(tile_column), max(tile_column), min(tile_row), max(tile_row) "
                                      "FROM map WHERE zoom_level = ?1"
                                    : "SELECT min(tile_column), max(tile_column), min(tile_row), max(tile_row) "
                                      "FROM tiles WHERE zoom_level = ?1"))
            return false;
        sqlite3_bind_int(q.get(), 1, zoom);
        if (sqlite3_step(q.get()) != SQLITE_ROW) return false;
        if (sqlite3_column_type(q.get(), 0) == SQLITE_NULL) return true;
        const int grid = 1 << zoom;
        const auto clampTo = [grid](int v) { return std::max(0, std::min(grid - 1, v)); };
        const int x0 = clampTo(sqlite3_column_int(q.get(), 0)), x1 = clampTo(sqlite3_column_int(q.get(), 1));
        // Rows counted from the south.
        const int y0 = grid - 1 - clampTo(sqlite3_column_int(q.get(), 3)), y1 = grid - 1 - clampTo(sqlite3_column_int(q.get(), 2));
        held->west = TileXToLon(x0, zoom);
        held->east = TileXToLon(x1 + 1, zoom);
        held->north = TileYToLat(y0, zoom);
        held->south = TileYToLat(y1 + 1, zoom);
        held->bounds = true;
        return true;
    }

    // One metadata row: value, or none when value is null.
    bool PutMeta(const char* name, const std::string* value) {
        Statement q;
        if (!q.Prepare(m_db, value != nullptr ? "INSERT OR REPLACE INTO metadata (name, value) VALUES (?1, ?2)"
                                              : "DELETE FROM metadata WHERE name = ?1"))
            return false;
        sqlite3_bind_text(q.get(), 1, name, -1, SQLITE_STATIC);
        if (value != nullptr)
            sqlite3_bind_text(q.get(), 2, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
        return q.Run();
    }

    // minzoom, maxzoom and the center (its zoom follows them) of m_info.
    bool PutZooms() {
        const std::string minZoom = std::to_string(m_info.minZoom), maxZoom = std::to_string(m_info.maxZoom),
                          center = CenterText(m_info);
        return PutMeta("minzoom", &minZoom) && PutMeta("maxzoom", &maxZoom) && PutMeta("center", &center);
    }

    // The zooms the metadata tells of made those of the tiles in the file
    // now, in the transaction open (or on their own).
    bool UpdateZoomsLocked() {
        int minZoom = m_info.minZoom, maxZoom = m_info.maxZoom;
        if (!TileZooms(&minZoom, &maxZoom)) return false;
        if (minZoom == m_info.minZoom && maxZoom == m_info.maxZoom) return true;
        m_info.minZoom = minZoom;
        m_info.maxZoom = maxZoom;
        m_info.centerZoom = ViewZoom(m_info.west, m_info.south, m_info.east, m_info.north, minZoom, maxZoom);
        return PutZooms();
    }

    CString Location(const TileRef& tile) const override {
        return m_target + CString::FromUtf8("#" + std::to_string(tile.zoom) + "/" + std::to_string(tile.x) + "/" +
                                            std::to_string(tile.y));
    }

    // m_empty is set once in Open and not updated by Store, so a file that began empty reports
    // fresh columns for the whole run.
    Column BeginColumn(int, int) override { return m_empty ? Column::kFresh : Column::kMayHold; }

    StoredTile Check(const TileRef& tile) override {
        std::string blob;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_select.BindTile(tile);
            const int rc = sqlite3_step(m_select.get());
            if (rc == SQLITE_ROW) {
                const void* data = sqlite3_column_blob(m_select.get(), 0);
                const int size = sqlite3_column_bytes(m_select.get(), 0);
                // No more is copied than a tile can be: a larger blob stays
                // empty, and so is no tile.
                if (data != nullptr && !FetchBodyTooLarge(size))
                    blob.assign(static_cast<const char*>(data), static_cast<size_t>(size));
            }
            sqlite3_reset(m_select.get());
            sqlite3_clear_bindings(m_select.get());
            if (rc != SQLITE_ROW) return StoredTile::kMissing;
        }
        return CheckTile(blob, TileFormatBit(Format())).Valid() ? StoredTile::kValid : StoredTile::kInvalid;
    }

    std::string Admit(TileFormat format) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_formatKnown) {
            // The first tile sets it; its row "format" is written in its batch.
            m_formatKnown = true;
            m_formatDirty = format != m_format;
            m_format = format;
        }
        if (format == m_format) return std::string();
        return std::string("archive-holds-") + TileFormatName(m_format) + "-not-" + TileFormatName(format);
    }

    TileFormat Format() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_format;
    }

    void Remove(const TileRef& tile) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dropped = m_dropped || m_view;
        m_delete.BindTile(tile);
        m_delete.Run();
        m_deleteValidators.BindTile(tile);
        m_deleteValidators.Run();
    }

    TileValidators Validators(const TileRef& tile) override {
        TileValidators v;
        std::lock_guard<std::mutex> lock(m_mutex);
        sqlite3_stmt* q = m_selectValidators.get();
        m_selectValidators.BindTile(tile);
        if (sqlite3_step(q) == SQLITE_ROW) {
            // A NULL text column becomes an empty string. The copy is needed because the reset
            // below invalidates SQLite's pointer.
            auto text = [q](int column) {
                const unsigned char* t = sqlite3_column_text(q, column);
                return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string();
            };
            v.etag = text(0);
            v.lastModified = text(1);
            v.fetchedAt = sqlite3_column_int64(q, 2);
            v.expiresAt = sqlite3_column_int64(q, 3);
        }
        sqlite3_reset(q);
        sqlite3_clear_bindings(q);
        return v;
    }

    // In the batch of the tile's own row, so that a commit keeps both. A
    // refresh of unchanged tiles writes validators only: they are batched,
    // and counted, like tiles.
    bool KeepValidators(const TileRef& tile, const TileValidators& v, std::string* error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool ofStored = m_justStored && SameTile(tile, m_lastStored);
        m_justStored = false;
        if (!ofStored && !MakeRoomLocked(error)) return false;
        if (!BeginLocked(error)) return false;
        sqlite3_stmt* q = m_putValidators.get();
        m_putValidators.BindTile(tile);
        sqlite3_bind_text(q, 4, v.etag.data(), static_cast<int>(v.etag.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(q, 5, v.lastModified.data(), static_cast<int>(v.lastModified.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(q, 6, v.fetchedAt);
        sqlite3_bind_int64(q, 7, v.expiresAt);
        if (!m_putValidators.Run()) {
            Failed(error);
            LoseBatchLocked(*error);
            return false;
        }
        if (!ofStored) ++m_pending;
        return true;
    }

    // The tile joins the open batch; a batch that is full or old is committed
    // first, so that a tile and its validators never part.
    bool Store(const TileRef& tile, const std::string& body) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_justStored = false;
        std::string error;
        if (!MakeRoomLocked(&error) || !BeginLocked(&error)) return false;
        bool written = true;
        if (m_formatDirty) {
            Statement meta;
            written = meta.Prepare(m_db, "INSERT OR REPLACE INTO metadata (name, value) VALUES ('format', ?1)");
            if (written) {
                sqlite3_bind_text(meta.get(), 1, MbtilesFormatName(m_format), -1, SQLITE_STATIC);
                written = meta.Run();
            }
            m_formatDirty = !written;
        }
        m_insert.BindTile(tile);
        std::string id;
        if (m_view && written) {
            if (!ImageLocked(body, &id)) {
                Failed(&error);
                LoseBatchLocked(error);
                return false;
            }
            sqlite3_bind_text(m_insert.get(), 4, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
            m_dropped = true;  // the tile may have named another image
        } else {
            sqlite3_bind_blob(m_insert.get(), 4, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
        }
        if (!written || !m_insert.Run()) {
            // SQLite may have rolled the whole transaction back by itself (a
            // full disk): none of the batch is kept.
            Failed(&error);
            LoseBatchLocked(error);
            return false;
        }
        ++m_pending;
        ++m_held;
        m_lastStored = tile;
        m_justStored = true;
        return true;
    }

    // Nothing comes for now: what is held is committed rather than left to
    // a kill.
    bool CommitPending(std::string* error) override { return Commit(error); }

    // Tiles removed outside a batch may have taken a zoom with them; in a
    // view, the images no tile names any more go (one pass over map).
    bool Finish(bool, std::string* error) override {
        if (!Commit(error)) return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_dropped &&
            sqlite3_exec(m_db, "DELETE FROM images WHERE tile_id NOT IN (SELECT tile_id FROM map WHERE tile_id IS NOT NULL)",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            return Failed(error);
        m_dropped = false;
        return UpdateZoomsLocked() || Failed(error);
    }

    bool Batched() const override { return true; }

    void Settle(std::vector<Settled>* settled) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        settled->insert(settled->end(), m_settled.begin(), m_settled.end());
        m_settled.clear();
    }

private:
    static bool SameTile(const TileRef& a, const TileRef& b) { return a.zoom == b.zoom && a.x == b.x && a.y == b.y; }

    // The id of body's image in a view, the image stored under it when no
    // other has it: "vexlor-" and a hash of the bytes, a number after it for
    // other bytes of the same hash, so identical tiles share their image.
    bool ImageLocked(const std::string& body, std::string* id) {
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : body) h = (h ^ c) * 1099511628211ull;
        char base[48];
        std::snprintf(base, sizeof base, "vexlor-%016llx-%zu", static_cast<unsigned long long>(h), body.size());
        for (int n = 0; n < 1000; ++n) {
            *id = n == 0 ? std::string(base) : std::string(base) + "-" + std::to_string(n);
            sqlite3_stmt* q = m_imageById.get();
            sqlite3_bind_text(q, 1, id->data(), static_cast<int>(id->size()), SQLITE_TRANSIENT);
            const int rc = sqlite3_step(q);
            const bool there = rc == SQLITE_ROW;
            const bool same = there && static_cast<size_t>(sqlite3_column_bytes(q, 0)) == body.size() &&
                              (body.empty() || std::memcmp(sqlite3_column_blob(q, 0), body.data(), body.size()) == 0);
            sqlite3_reset(q);
            sqlite3_clear_bindings(q);
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
            if (same) return true;
            if (there) continue;
            sqlite3_bind_text(m_image.get(), 1, id->data(), static_cast<int>(id->size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(m_image.get(), 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
            return m_image.Run();
        }
        return false;
    }

    // SQLite's message describes the latest call on the connection, so call this before making
    // another one.
    bool Failed(std::string* error) {
        *error = "cannot write " + m_name + ": " + (m_db != nullptr ? sqlite3_errmsg(m_db) : "out of memory");
        return false;
    }

    bool BeginLocked(std::string* error) {
        if (m_open) return true;
        if (!m_begin.Run()) return Failed(error);
        m_open = true;
        m_batchStart = std::chrono::steady_clock::now();
        return true;
    }

    // Commits a batch that holds its count of tiles or has grown old.
    bool MakeRoomLocked(std::string* error) {
        if (!m_open) return true;
        if (m_pending < kBatchTiles && std::chrono::steady_clock::now() - m_batchStart < kBatchAge) return true;
        return CommitLocked(error);
    }

    bool Commit(std::string* error) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_justStored = false;
        return CommitLocked(error);
    }

    bool CommitLocked(std::string* error) {
        if (!m_open) return true;
        if (UpdateZoomsLocked() && m_commit.Run()) {
            if (m_held > 0) m_settled.push_back({m_held, true, std::string()});
            m_open = false;
            m_pending = 0;
            m_held = 0;
            return true;
        }
        Failed(error);
        LoseBatchLocked(*error);
        return false;
    }

    // The open batch goes, and its tiles are told as lost.
    void LoseBatchLocked(const std::string& why) {
        if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        if (m_held > 0) m_settled.push_back({m_held, false, why});
        m_open = false;
        m_pending = 0;
        m_held = 0;
    }

    CString m_target;
    std::string m_name;  // UTF-8, as SQLite takes it
    sqlite3* m_db = nullptr;
    std::mutex m_mutex;  // one statement at a time, and the batch
    Statement m_select, m_insert, m_delete, m_begin, m_commit;
    Statement m_image, m_imageById;  // a view's images
    bool m_view = false;             // the tiles are the view over map and images
    bool m_dropped = false;          // a tile of the view was replaced or removed: its image may be no one's
    Statement m_selectValidators, m_putValidators, m_deleteValidators;
    bool m_empty = false;  // no tile in the file when it was opened
    ArchiveInfo m_info;    // what the metadata tells
    // The one format of the file's tiles: of the tiles there when it was
    // opened (by its metadata), else of the first admitted.
    TileFormat m_format = TileFormat::kPng;
    bool m_formatKnown = false;
    bool m_formatDirty = false;  // its metadata row is still to be written
    // The open transaction: the tiles in it (stored ones, and unchanged
    // ones whose validators it holds), and of those the stored ones, which
    // Settle tells of once the batch ends.
    bool m_open = false;
    int m_pending = 0;
    int64_t m_held = 0;
    std::chrono::steady_clock::time_point m_batchStart;
    TileRef m_lastStored{};    // the tile of the last Store, whose KeepValidators joins its batch
    bool m_justStored = false;
    std::vector<Settled> m_settled;  // batches ended, not told yet
};

}  // namespace

std::unique_ptr<TileSink> OpenMbtilesSink(const CString& target, const ArchiveInfo& info, std::string* error) {
    auto sink = std::make_unique<MbtilesSink>(target);
    // On failure the half-opened sink is destroyed here, which closes its connection and drops an
    // unfinished metadata transaction.
    if (!sink->Open(info, error)) return nullptr;
    return sink;
}

std::unique_ptr<TileSink> OpenMbtilesToCheck(const CString& target, std::string* error) {
    auto sink = std::make_unique<MbtilesSink>(target);
    if (!sink->OpenToCheck(error)) return nullptr;
    return sink;
}
