// The validators of the tiles of a folder tree, in small files under one
// folder at its top, never beside every tile: ".vexlor-cli-index/<z>/<x>"
// holds a line per stored tile of that column,
// "y<TAB>fetched<TAB>expires<TAB>etag<TAB>last-modified", and for a tile
// baked of overlays three more fields an overlay,
// "<TAB>state<TAB>etag<TAB>last-modified" (state "+" served, "-" missing). A few columns are
// held in memory at a time (a walk goes column by column), so that memory
// stays flat however large the tree; a column's file is written whole,
// through a temporary file renamed over it, when the column leaves memory,
// when the run is idle and when it ends. A line that does not read is
// dropped: a damaged file costs conditional requests, never a tile.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "download/tile_freshness.h"
#include "geo/tile_window.h"
#include "platform/cstring.h"

constexpr wchar_t kTileIndexFolder[] = L".vexlor-cli-index";

// The index folder of the tree at save (which ends with a separator).
CString TreeIndexRoot(const CString& save);

// Nothing is written beyond a link inside an output (git's rule): a folder a
// run writes into below the output's root must not be a link (a symbolic
// link, a junction). The message that names it when it is one; empty
// otherwise (a file in the way fails as any folder that cannot be written
// does). The root itself is the user's choice, link or not, and is never
// asked about.
std::string FolderRefusal(const CString& folder);

class TileIndex {
public:
    // root is the index's folder, ending with a separator (a tree's:
    // TreeIndexRoot). Nothing is read before it is asked for. Unless
    // followLinks, neither root nor a zoom's folder in it is read or written
    // through when it is a link (FolderRefusal).
    explicit TileIndex(const CString& root, bool followLinks = false);

    // Why the index of zoom cannot be kept where it is (FolderRefusal of its
    // folders); empty when it can.
    std::string FolderRefusalOf(int zoom) const;
    // The refusal that made the last write fail; empty when none did.
    std::string LastRefusal();

    // Any thread. The tile's validators; empty ones when it has none.
    TileValidators Get(const TileRef& tile);
    void Put(const TileRef& tile, const TileValidators& validators);
    void Erase(const TileRef& tile);
    // Writes every column changed since it was read (force), or only when the
    // last write is a while ago. False when a column could not be written,
    // now or when one left memory.
    bool Save(bool force);
    // What stood in the way of a column's file (a FIFO, say), for the
    // message of a failed Save; empty when nothing did.
    std::string Trouble();

    // A column file's text, and back (for the tests). Rows outside the
    // zoom's grid are dropped.
    static std::string Serialize(const std::map<int, TileValidators>& rows);
    static std::map<int, TileValidators> Parse(const std::string& text, int zoom);
    static std::map<int, TileValidators> Parse(const char* text, size_t size, int zoom);

private:
    struct Column {
        int zoom = 0, x = 0;
        std::map<int, TileValidators> rows;
        size_t bytes = 0;  // what its rows take in memory, roughly
        bool dirty = false;
        bool blocked = false;  // its file's name holds something else, which stays
    };
    Column& ColumnLocked(const TileRef& tile);
    // Writes the least recently used column when changed, and lets it go.
    void EvictLocked();
    // Takes a row's bytes off the column's and the held count.
    void Forget(Column& column, const TileValidators& row);
    bool WriteLocked(Column& column);
    // What comes before a column is written: false when it cannot be.
    bool PrepareLocked(const Column& column);

    CString m_root;  // the index's folder, with a separator
    bool m_followLinks = false;
    std::mutex m_mutex;
    std::string m_refusal;  // under m_mutex
    std::list<Column> m_columns;  // most recently used first
    size_t m_heldBytes = 0;       // the bytes of every held column
    std::set<int> m_cleanedZooms;  // whose stale temporary files went this run
    bool m_failed = false;        // a column could not be written
    std::string m_trouble;        // what stood in the way of one
    int64_t m_lastSave = 0;       // steady seconds
};
