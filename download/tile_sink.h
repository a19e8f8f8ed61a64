// Where a run's tiles go: the folder tree "<save><z>/<x>/<y>.png" or a
// one-file archive. The engine asks a sink whether a tile is already there
// (its skip check) and hands it every checked body (its writer thread); it
// knows nothing else of how tiles are kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/tile_format.h"
#include "download/tile_freshness.h"
#include "download/tile_store.h"
#include "geo/TileWindow.h"
#include "platform/cstring.h"

class TileIndex;

class TileSink {
public:
    virtual ~TileSink() = default;

    // The tile's place as events and messages name it (a path, or
    // "<archive>#z/x/y").
    virtual CString Where(const TileRef& tile) const = 0;
    // The same for a tile of that format (the tree names its files by it).
    virtual CString WhereAs(const TileRef& tile, TileFormat /*format*/) const { return Where(tile); }
    // From any connection thread, for a tile checked whole, before it is
    // handed to Store: "" when the sink takes a tile of that format, or why
    // not (an archive holds one format). What it takes it keeps to.
    virtual std::string Admit(TileFormat /*format*/) { return std::string(); }

    // From the walking thread, as the walk enters a zoom and a column.
    enum class Column {
        kFresh,       // made by this run: nothing of it can be there yet
        kMayHold,     // tiles of it may be there: each is checked
        kUnwritable,  // no tile of it can be written; the run stops
    };
    virtual void BeginZoom(int /*zoom*/) {}
    virtual Column BeginColumn(int /*zoom*/, int /*x*/) { return Column::kMayHold; }

    // From any connection thread, several at once: the tile as kept now.
    virtual StoredTile Check(const TileRef& tile) = 0;
    // From any connection thread: a damaged tile that could not be fetched
    // again goes, since it is no tile either (and what was kept of it).
    virtual void Remove(const TileRef& tile) = 0;
    // From any connection thread: what was kept of the tile's last answer,
    // for a refresh to ask with; nothing in a sink that keeps none.
    virtual TileValidators Validators(const TileRef& /*tile*/) { return TileValidators(); }

    // From the writer thread only, in the order tiles were checked. False on
    // a write error; the run then stops. A sink that writes in batches
    // (Batched) holds the tile until its batch is committed, and Settle tells
    // what became of it.
    virtual bool Store(const TileRef& tile, const std::string& body) = 0;
    // From the writer thread, after the tile's Store or for a tile the server
    // says has not changed: what to keep of its answer. False, with *error,
    // on a write error.
    virtual bool Remember(const TileRef& /*tile*/, const TileValidators& /*validators*/, std::string* /*error*/) {
        return true;
    }
    // From the writer thread when no body came for a while. False, with
    // *error, on a write error.
    virtual bool Idle(std::string* /*error*/) { return true; }
    // Once, after the last Store. complete: the walk ran to its end (it was
    // neither stopped nor ended by an error). False, with *error, when what
    // was stored could not be kept.
    virtual bool Finish(bool /*complete*/, std::string* /*error*/) { return true; }

    // The end of a batch: so many of the tiles held, the oldest first, kept
    // for good, or lost with a batch that could not be committed (why: the
    // write error).
    struct Settled {
        int64_t tiles = 0;
        bool kept = true;
        std::string why;
    };
    // True for a sink whose Store holds tiles in batches. A sink that does
    // not has a tile on disk for good when its Store returns true.
    virtual bool Batched() const { return false; }
    // From the writer thread after each of its calls (Store, Remember, Idle,
    // Finish): the batches ended since the last call, in order, appended to
    // *settled. After Finish no tile is held.
    virtual void Settle(std::vector<Settled>* /*settled*/) {}
};

// The folder tree the dialog writes: each tile in its own file, written
// through an exclusive temporary file beside it and renamed (tile_store.h);
// the stale temporary files of a column go when the walk enters it. A tile
// is "<y>.png", "<y>.jpg" or "<y>.webp" by the format of its body: the skip
// and the repair look for it under the extension of every format the run
// takes, and a tile stored removes its files of the other formats, so that
// one tile never has two. With
// keepIndex the validators of the tiles are kept in the tree's index
// (tile_index.h); the dialog keeps none, so its tree holds tiles only.
//
// A zoom's and a column's folder are made as the walk enters them, before
// any tile of them is fetched: making the column's folder is also the test
// that its tiles can be written at all, and a folder just made holds no tile
// to skip. The folders this sink made that hold nothing at Finish (every tile
// of them failed, or the run stopped first) go then; a folder that was there
// before, or holds anything, stays.
class FolderTileSink : public TileSink {
public:
    // save ends with a separator.
    explicit FolderTileSink(const CString& save, bool keepIndex = false, TileFormats accept = kTileFormatsPng);
    ~FolderTileSink() override;
    CString Where(const TileRef& tile) const override;
    CString WhereAs(const TileRef& tile, TileFormat format) const override;
    void BeginZoom(int zoom) override;
    Column BeginColumn(int zoom, int x) override;
    StoredTile Check(const TileRef& tile) override;
    void Remove(const TileRef& tile) override;
    TileValidators Validators(const TileRef& tile) override;
    bool Store(const TileRef& tile, const std::string& body) override;
    bool Remember(const TileRef& tile, const TileValidators& validators, std::string* error) override;
    bool Idle(std::string* error) override;
    bool Finish(bool complete, std::string* error) override;

private:
    bool SaveIndex(bool force, std::string* error);

    // Columns firstX..lastX of a zoom, made one after the other by this sink.
    // The walk takes a zoom's columns in order, so a run into a fresh tree
    // keeps one of these a zoom (two across the antimeridian), however many
    // columns it makes.
    struct MadeColumns {
        int zoom, firstX, lastX;
    };

    CString m_save;
    TileFormats m_accept;
    std::unique_ptr<TileIndex> m_index;  // null: none kept
    std::vector<int> m_madeZooms;
    std::vector<MadeColumns> m_madeColumns;
};

// What an archive tells its readers about itself.
struct ArchiveInfo {
    std::string name;                                 // the file's name without its suffix
    double west = -180, south = -85.05112878, east = 180, north = 85.05112878;  // degrees
    double centerLon = 0, centerLat = 0;
    int centerZoom = 0;
    int minZoom = 0, maxZoom = 0;
};

// The bounds, center and zooms of an area's tiles; name from target's file
// name. A box across the antimeridian is given the whole width of the world.
ArchiveInfo ArchiveInfoOf(const GeoArea& area, int minZoom, int maxZoom, const CString& target);

enum class TileSinkKind { kFolder, kMbtiles, kPmtiles };

// False for a kind this build cannot write (MBTiles without SQLite).
bool TileSinkAvailable(TileSinkKind kind);

// An archive sink on the file target (kMbtiles or kPmtiles), opened and
// ready; null with *error when it cannot be opened. What is there already is
// kept: a run resumes into it.
std::unique_ptr<TileSink> OpenArchiveSink(TileSinkKind kind, const CString& target, const ArchiveInfo& info,
                                          std::string* error);
