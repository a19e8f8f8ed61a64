/*
 * Keeps tiles as rows of a SQLite file and groups the writes into transactions. Open must succeed
 * before anything else is called: it prepares the statements that the other methods reuse. Store
 * and Remember open a batch through BeginLocked and count into m_pending; CommitLocked ends it on
 * size, age, idling, finishing or destruction. Check and Validators read through the same
 * connection, so they also see rows not committed yet. One mutex covers all this, because a
 * prepared statement keeps its bindings and position between calls.
 */
#include "download/mbtiles_sink.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "download/fetch_outcome.h"
#include "png/Verify.h"

namespace {

// A batch is committed at this many tiles, or once it is this old.
constexpr int kBatchTiles = 256;
// The age is tested only when something more is written, so a batch that gets no further writes
// stays open until Idle, Finish or the destructor commits it.
constexpr auto kBatchAge = std::chrono::seconds(1);
// How long a statement waits for a lock held by a reader of the file.
constexpr int kBusyMilliseconds = 10000;

// The unique indexes are what make INSERT OR REPLACE replace a row; without them a second store of
// a tile would add a duplicate. On an existing file with duplicate keys, creating the index fails,
// and so does Open.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS metadata (name TEXT, value TEXT);"
    "CREATE UNIQUE INDEX IF NOT EXISTS metadata_name ON metadata (name);"
    "CREATE TABLE IF NOT EXISTS tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
    "CREATE UNIQUE INDEX IF NOT EXISTS tile_index ON tiles (zoom_level, tile_column, tile_row);"
    // What each tile was served with, for a refresh to ask with; readers of
    // MBTiles pass over a table they do not know.
    "CREATE TABLE IF NOT EXISTS tile_validators (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
    " etag TEXT, last_modified TEXT, fetched_at INTEGER, expires_at INTEGER);"
    "CREATE UNIQUE INDEX IF NOT EXISTS tile_validators_index ON tile_validators (zoom_level, tile_column, tile_row);";

// Six decimals in plain notation: 13.4 becomes "13.400000".
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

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
        // After a failed Open nothing is pending, so this returns before it touches an unprepared
        // statement.
        Commit(&ignored);
        // Every statement goes before the connection can close.
        for (Statement* statement : {&m_select, &m_insert, &m_delete, &m_begin, &m_commit, &m_selectValidators,
                                       &m_putValidators, &m_deleteValidators}) statement->Finalize();
        // With a statement still alive, sqlite3_close would refuse and leave the connection open.
        sqlite3_close(m_db);
    }

    bool Open(const ArchiveInfo& info, std::string* error) {
        // FULLMUTEX serializes single SQLite calls only; a sequence of bind, step and read still
        // needs m_mutex.
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
        if (sqlite3_open_v2(m_name.c_str(), &m_db, flags, nullptr) != SQLITE_OK) return Failed(error);
        sqlite3_busy_timeout(m_db, kBusyMilliseconds);
        // A killed run keeps every transaction it committed; the write-ahead
        // log makes a commit cheap.
        if (sqlite3_exec(m_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr) !=
            SQLITE_OK)
            return Failed(error);
        // A "tiles" of another kind (the view of a deduplicating writer) is
        // not one this program writes into.
        {
            Statement kind;
            if (!kind.Prepare(m_db, "SELECT type FROM sqlite_master WHERE name = 'tiles'")) return Failed(error);
            // No row means a new file, which passes. For a view the type is "view", and the
            // message names it.
            if (sqlite3_step(kind.get()) == SQLITE_ROW) {
                const unsigned char* type = sqlite3_column_text(kind.get(), 0);
                if (type == nullptr || std::string(reinterpret_cast<const char*>(type)) != "table") {
                    *error = "cannot write " + m_name + ": its tiles are a " +
                             (type != nullptr ? reinterpret_cast<const char*>(type) : "thing") + ", not a table";
                    return false;
                }
            }
        }
        // The tables must exist before the statements below are prepared, because SQLite looks up
        // their names at that point.
        if (sqlite3_exec(m_db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return Failed(error);
        if (!m_select.Prepare(m_db,
                              "SELECT tile_data FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3") ||
            !m_insert.Prepare(m_db,
                              "INSERT OR REPLACE INTO tiles (zoom_level, tile_column, tile_row, tile_data) "
                              "VALUES (?1, ?2, ?3, ?4)") ||
            !m_delete.Prepare(m_db, "DELETE FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3") ||
            !m_selectValidators.Prepare(m_db,
                                        "SELECT etag, last_modified, fetched_at, expires_at FROM tile_validators "
                                        "WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3") ||
            !m_putValidators.Prepare(m_db,
                                     "INSERT OR REPLACE INTO tile_validators (zoom_level, tile_column, tile_row, etag, "
                                     "last_modified, fetched_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)") ||
            !m_deleteValidators.Prepare(
                m_db, "DELETE FROM tile_validators WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3") ||
            !m_begin.Prepare(m_db, "BEGIN IMMEDIATE") || !m_commit.Prepare(m_db, "COMMIT"))
            return Failed(error);

        const std::pair<const char*, std::string> rows[] = {
            {"name", info.name},
            {"format", "png"},
            {"type", "baselayer"},
            {"bounds", Number(info.west) + "," + Number(info.south) + "," + Number(info.east) + "," + Number(info.north)},
            {"center", Number(info.centerLon) + "," + Number(info.centerLat) + "," + std::to_string(info.centerZoom)},
            {"minzoom", std::to_string(info.minZoom)},
            {"maxzoom", std::to_string(info.maxZoom)},
        };
        {
            // A file with no tile yet has nothing to check: every column is
            // fresh, as one this run made in the tree.
            Statement any;
            if (!any.Prepare(m_db, "SELECT 1 FROM tiles LIMIT 1")) return Failed(error);
            // Only SQLITE_DONE on the first step proves there is no row; an error leaves m_empty
            // false, so tiles are still looked up.
            m_empty = sqlite3_step(any.get()) == SQLITE_DONE;
        }
        Statement meta;
        if (!meta.Prepare(m_db, "INSERT OR REPLACE INTO metadata (name, value) VALUES (?1, ?2)")) return Failed(error);
        // One transaction for all the rows, so a run killed here leaves the earlier metadata
        // whole. Rows with the same name are replaced and other names stay.
        if (!m_begin.Run()) return Failed(error);
        for (const auto& row : rows) {
            sqlite3_bind_text(meta.get(), 1, row.first, -1, SQLITE_STATIC);
            sqlite3_bind_text(meta.get(), 2, row.second.data(), static_cast<int>(row.second.size()), SQLITE_TRANSIENT);
            if (!meta.Run()) return Failed(error);
        }
        // Failed returns false, so a failed commit fills the error and makes the whole expression
        // false.
        return m_commit.Run() || Failed(error);
    }

    // Gives the target followed by "#3/5/2" for zoom 3, x 5, y 2. The row is the tile's own y, not
    // the one stored in the table.
    CString Where(const TileRef& tile) const override {
        return m_target + CString::FromUtf8("#" + std::to_string(tile.zoom) + "/" + std::to_string(tile.x) + "/" +
                                            std::to_string(tile.y));
    }

    // m_empty is set once in Open and not updated by Store, so a file that began empty reports
    // fresh columns for the whole run.
    Column BeginColumn(int, int) override { return m_empty ? Column::kFresh : Column::kMayHold; }

    // The blob is copied under the lock and verified after it is released, so a PNG check does not
    // hold up other threads' statements.
    StoredTile Check(const TileRef& tile) override {
        std::string blob;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_select.BindTile(tile);
            const int rc = sqlite3_step(m_select.get());
            if (rc == SQLITE_ROW) {
                const void* data = sqlite3_column_blob(m_select.get(), 0);
                const int size = sqlite3_column_bytes(m_select.get(), 0);
                // The pointer is valid only until the reset, hence the copy. An empty or oversized
                // blob is not copied, and the row then goes to PngVerify as zero bytes rather than
                // counting as missing.
                if (data != nullptr && size > 0 && size <= kFetchMaxBodyBytes)
                    blob.assign(static_cast<const char*>(data), static_cast<size_t>(size));
            }
            sqlite3_reset(m_select.get());
            sqlite3_clear_bindings(m_select.get());
            if (rc != SQLITE_ROW) return StoredTile::kMissing;
        }
        return PngVerify(reinterpret_cast<const uint8_t*>(blob.data()), blob.size()) == PNG_VERIFY_OK
                   ? StoredTile::kValid
                   : StoredTile::kInvalid;
    }

    // Does not open a batch: the deletes join one that is open, otherwise each commits by itself.
    // The validators go with the tile, or a refresh could be told that a body no longer here is
    // unchanged.
    void Remove(const TileRef& tile) override {
        std::lock_guard<std::mutex> lock(m_mutex);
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

    // In the batch of the tile's own row, so that a commit keeps both.
    bool Remember(const TileRef& tile, const TileValidators& v, std::string* error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!BeginLocked()) return Failed(error);
        sqlite3_stmt* q = m_putValidators.get();
        m_putValidators.BindTile(tile);
        sqlite3_bind_text(q, 4, v.etag.data(), static_cast<int>(v.etag.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(q, 5, v.lastModified.data(), static_cast<int>(v.lastModified.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(q, 6, v.fetchedAt);
        sqlite3_bind_int64(q, 7, v.expiresAt);
        if (!m_putValidators.Run()) return Failed(error);
        // A refresh of unchanged tiles writes validators only: they are
        // batched like tiles.
        ++m_pending;
        // Validators count like a tile, so a tile both stored and remembered counts twice, and 128
        // such tiles fill a batch of 256.
        if (m_pending >= kBatchTiles || std::chrono::steady_clock::now() - m_batchStart >= kBatchAge)
            return CommitLocked(error);
        return true;
    }

    // True can mean only that the tile is in the open transaction; it is durable once the batch
    // commits. A failed commit here rolls back the earlier tiles of the batch too.
    bool Store(const TileRef& tile, const std::string& body) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!BeginLocked()) return false;
        m_insert.BindTile(tile);
        // SQLITE_STATIC avoids copying the body: it outlives Run, which clears the binding.
        sqlite3_bind_blob(m_insert.get(), 4, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
        const bool stored = m_insert.Run();
        // Counted even when the insert failed, because BEGIN has already opened a transaction and
        // a nonzero m_pending is what gets it closed.
        ++m_pending;
        if (!stored) return false;
        if (m_pending >= kBatchTiles || std::chrono::steady_clock::now() - m_batchStart >= kBatchAge) {
            std::string ignored;
            return CommitLocked(&ignored);
        }
        return true;
    }

    // Nothing comes for now: what is held is committed rather than left to
    // a kill.
    bool Idle(std::string* error) override { return Commit(error); }

    // The flag changes nothing: the tiles are already rows of the file, so finishing is just the
    // last commit.
    bool Finish(bool, std::string* error) override { return Commit(error); }

private:
    // SQLite's message describes the latest call on the connection, so call this before making
    // another one.
    bool Failed(std::string* error) {
        *error = "cannot write " + m_name + ": " + (m_db != nullptr ? sqlite3_errmsg(m_db) : "out of memory");
        return false;
    }

    // The caller holds m_mutex. A nonzero m_pending stands for an open transaction, in which
    // SQLite would refuse a second BEGIN. BEGIN IMMEDIATE takes the write lock now, so waiting for
    // another writer happens here and not at the first insert.
    bool BeginLocked() {
        if (m_pending > 0) return true;
        if (!m_begin.Run()) return false;
        m_batchStart = std::chrono::steady_clock::now();
        return true;
    }

    bool Commit(std::string* error) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return CommitLocked(error);
    }

    // The caller holds m_mutex, which cannot be locked twice by one thread; Commit is the variant
    // that locks it.
    bool CommitLocked(std::string* error) {
        if (m_pending == 0) return true;
        // Reset before the outcome is known: committed or rolled back, the transaction is over and
        // the next write must begin a new one.
        m_pending = 0;
        if (m_commit.Run()) return true;
        // The message is taken before ROLLBACK, which would replace it.
        Failed(error);
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }

    CString m_target;
    std::string m_name;  // UTF-8, as SQLite takes it
    // Owned: opened in Open, closed in the destructor.
    sqlite3* m_db = nullptr;
    std::mutex m_mutex;  // one statement at a time, and the batch
    Statement m_select, m_insert, m_delete, m_begin, m_commit;
    Statement m_selectValidators, m_putValidators, m_deleteValidators;
    bool m_empty = false;  // no tile in the file when it was opened
    int m_pending = 0;     // tiles in the open transaction
    // Set by BeginLocked, and meaningful only while a batch is open.
    std::chrono::steady_clock::time_point m_batchStart;
};

}  // namespace

std::unique_ptr<TileSink> OpenMbtilesSink(const CString& target, const ArchiveInfo& info, std::string* error) {
    auto sink = std::make_unique<MbtilesSink>(target);
    // On failure the half-opened sink is destroyed here, which closes its connection and drops an
    // unfinished metadata transaction.
    if (!sink->Open(info, error)) return nullptr;
    return sink;
}
