#include "download/tile_sink.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "download/pmtiles_sink.h"
#include "download/tile_index.h"
#include "download/worker_plan.h"
#include "geo/TileMath.h"
#include "platform/file.h"

#ifdef VEXLOR_HAVE_SQLITE
#include "download/mbtiles_sink.h"
#endif

namespace {

constexpr TileFormat kTreeFormats[] = {TileFormat::kPng, TileFormat::kJpeg, TileFormat::kWebp};

}  // namespace

FolderTileSink::FolderTileSink(const CString& save, bool keepIndex, TileFormats accept)
    : m_save(save), m_accept(accept) {
    if (!keepIndex) return;
    m_index = std::make_unique<TileIndex>(TreeIndexRoot(save));
}

FolderTileSink::~FolderTileSink() = default;

CString FolderTileSink::Where(const TileRef& tile) const { return TilePath(m_save, tile.zoom, tile.x, tile.y); }

CString FolderTileSink::WhereAs(const TileRef& tile, TileFormat format) const {
    CString path = Where(tile);
    if (format == TileFormat::kPng || format == TileFormat::kOther) return path;
    return CString(path.str().substr(0, path.str().size() - 4)) + TileFormatExtension(format);
}

void FolderTileSink::BeginZoom(int zoom) {
    if (PlatformCreateDirectory(ZoomFolder(m_save, zoom))) m_madeZooms.push_back(zoom);
}

TileSink::Column FolderTileSink::BeginColumn(int zoom, int x) {
    const CString column = ColumnFolder(m_save, zoom, x);
    if (PlatformCreateDirectory(column)) {
        if (!m_madeColumns.empty() && m_madeColumns.back().zoom == zoom && m_madeColumns.back().lastX + 1 == x)
            m_madeColumns.back().lastX = x;
        else
            m_madeColumns.push_back({zoom, x, x});
        return Column::kFresh;
    }
    std::vector<CString> names;
    // No folder there and none can be made: no tile of the column can be
    // written, so none is fetched.
    if (!PlatformListFolder(column, &names)) return Column::kUnwritable;
    // What a killed run left half written goes; the files of a writer that
    // still runs (another program, say) stay.
    RemoveStaleTemps(column);
    return Column::kMayHold;
}

StoredTile FolderTileSink::Check(const TileRef& tile) {
    StoredTile found = StoredTile::kMissing;
    for (TileFormat format : kTreeFormats) {
        if (!(m_accept & TileFormatBit(format))) continue;
        switch (CheckStoredTile(WhereAs(tile, format), format)) {
            case StoredTile::kValid: return StoredTile::kValid;
            case StoredTile::kInvalid: found = StoredTile::kInvalid; break;
            case StoredTile::kMissing: break;
        }
    }
    return found;
}

void FolderTileSink::Remove(const TileRef& tile) {
    for (TileFormat format : kTreeFormats)
        if (m_accept & TileFormatBit(format)) RemoveIfPresent(WhereAs(tile, format));
    if (m_index) m_index->Erase(tile);
}

TileValidators FolderTileSink::Validators(const TileRef& tile) {
    return m_index ? m_index->Get(tile) : TileValidators();
}

bool FolderTileSink::Store(const TileRef& tile, const std::string& body) {
    TileFormat format = TileFormatOf(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    if (format == TileFormat::kOther) format = TileFormat::kPng;  // the tree's name for what is no image
    if (!StoreTile(WhereAs(tile, format), body)) return false;
    // The tile in another format, of an earlier run or another server, goes
    // once this one is in place, whatever this run takes.
    for (TileFormat other : kTreeFormats)
        if (other != format) RemoveIfPresent(WhereAs(tile, other));
    return true;
}

bool FolderTileSink::Remember(const TileRef& tile, const TileValidators& validators, std::string* error) {
    if (!m_index) return true;
    m_index->Put(tile, validators);
    return SaveIndex(false, error);
}

bool FolderTileSink::Idle(std::string* error) { return SaveIndex(false, error); }

bool FolderTileSink::SaveIndex(bool force, std::string* error) {
    if (!m_index || m_index->Save(force)) return true;
    *error = "cannot write the tile index in " + (m_save + CString(kTileIndexFolder)).ToUtf8();
    return false;
}

bool FolderTileSink::Finish(bool, std::string* error) {
    // Only an empty folder can be removed (a column with a tile, or another
    // program's file, refuses), so no folder needs to be looked into first;
    // columns go before their zoom's folder. A folder left in place is no
    // error: it holds something.
    for (const MadeColumns& made : m_madeColumns)
        for (int x = made.firstX; x <= made.lastX; ++x)
            PlatformRemoveEmptyDirectory(ColumnFolder(m_save, made.zoom, x));
    for (int zoom : m_madeZooms) PlatformRemoveEmptyDirectory(ZoomFolder(m_save, zoom));
    m_madeColumns.clear();
    m_madeZooms.clear();
    return SaveIndex(true, error);
}

ArchiveInfo ArchiveInfoOf(const GeoArea& area, int minZoom, int maxZoom, const CString& target) {
    ArchiveInfo info;
    const std::wstring& path = target.str();
    size_t start = 0;
    for (size_t i = 0; i < path.size(); ++i)
        if (PlatformIsPathSeparator(path[i])) start = i + 1;
    std::wstring name = path.substr(start);
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos && dot > 0) name.erase(dot);
    info.name = CString(name).ToUtf8();
    info.minZoom = minZoom;
    info.maxZoom = maxZoom;
    info.centerZoom = minZoom;

    const double limit = TileYToLat(0, 0);
    if (area.kind == GeoArea::kBbox) {
        info.south = area.south;
        info.north = area.north;
        if (area.west <= area.east) {
            info.west = area.west;
            info.east = area.east;
            info.centerLon = (area.west + area.east) / 2;
        } else {
            // Across the antimeridian: the middle of the box as it wraps.
            double middle = (area.west + area.east + 360) / 2;
            if (middle > 180) middle -= 360;
            info.centerLon = middle;
        }
        info.centerLat = (area.south + area.north) / 2;
    } else {
        // Any other area: the tiles of the deepest zoom cover it most
        // closely; a window that wraps around the world spans all of it.
        const TileWindow w = AreaTileWindow(area, maxZoom);
        const int grid = 1 << maxZoom;
        if (w.minX >= 0 && w.maxX < grid) {
            info.west = TileXToLon(w.minX, maxZoom);
            info.east = TileXToLon(w.maxX + 1, maxZoom);
        }
        info.north = std::min(limit, TileYToLat(std::max(w.minY, 0), maxZoom));
        info.south = std::max(-limit, TileYToLat(std::min(w.maxY + 1, grid), maxZoom));
        info.centerLon = area.kind == GeoArea::kCenter ? area.lon : (info.west + info.east) / 2;
        info.centerLat = area.kind == GeoArea::kCenter ? area.lat : (info.south + info.north) / 2;
    }
    return info;
}

bool TileSinkAvailable(TileSinkKind kind) {
#ifdef VEXLOR_HAVE_SQLITE
    (void)kind;
    return true;
#else
    return kind != TileSinkKind::kMbtiles;
#endif
}

std::unique_ptr<TileSink> OpenArchiveSink(TileSinkKind kind, const CString& target, const ArchiveInfo& info,
                                          std::string* error) {
    switch (kind) {
        case TileSinkKind::kMbtiles:
#ifdef VEXLOR_HAVE_SQLITE
            return OpenMbtilesSink(target, info, error);
#else
            *error = "this build writes no MBTiles (it has no SQLite)";
            return nullptr;
#endif
        case TileSinkKind::kPmtiles: return OpenPmtilesSink(target, info, error);
        case TileSinkKind::kFolder: break;
    }
    *error = "not an archive";
    return nullptr;
}
