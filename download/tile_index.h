// The validators of the tiles of a folder tree, kept in one small file at its
// top, ".vexlor-cli.index", never beside every tile: a line per tile,
// "z/x/y<TAB>fetched<TAB>expires<TAB>etag<TAB>last-modified". It is read
// once when a run begins and written whole, through a temporary file renamed
// over it, now and then and when the run ends; a line that does not read is
// dropped, so a damaged file costs conditional requests, never a tile.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "download/tile_freshness.h"
#include "geo/TileWindow.h"
#include "platform/cstring.h"

constexpr wchar_t kTileIndexFile[] = L".vexlor-cli.index";

class TileIndex {
public:
    // save ends with a separator. Nothing is read until Load.
    explicit TileIndex(const CString& save);

    void Load();
    // The tile's validators; empty ones when it has none. Any thread.
    TileValidators Get(const TileRef& tile) const;
    // Any thread.
    void Put(const TileRef& tile, const TileValidators& validators);
    void Erase(const TileRef& tile);
    // Writes the file when something changed since it was read or written,
    // and (unless force) the last write is at least a while ago. False when
    // it cannot be written.
    bool Save(bool force);

    // The file's text for these entries, and back (for the tests).
    static std::string Serialize(const std::map<uint64_t, TileValidators>& entries);
    static std::map<uint64_t, TileValidators> Parse(const std::string& text);
    static uint64_t Key(const TileRef& tile);

private:
    CString m_path;
    mutable std::mutex m_mutex;
    std::map<uint64_t, TileValidators> m_entries;
    bool m_dirty = false;
    int64_t m_lastSave = 0;  // steady seconds
};
