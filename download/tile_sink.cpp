#include "download/tile_sink.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "download/json_text.h"
#include "download/pmtiles_sink.h"
#include "download/tile_index.h"
#include "download/tile_paths.h"
#include "geo/json_reader.h"
#include "geo/tile_math.h"
#include "platform/file.h"
#include "platform/heap.h"

#ifdef VEXLOR_HAVE_SQLITE
#include "download/mbtiles_sink.h"
#endif

namespace {

constexpr TileFormat kTreeFormats[] = {TileFormat::kPng, TileFormat::kJpeg, TileFormat::kWebp};
// The part of a larger batch that goes to an idle syncer.
constexpr int kEarlyBatch = 32;

}  // namespace

FolderTileSink::FolderTileSink(const CString& save, bool keepIndex, bool followLinks, TileFormats accept,
                               int syncBatch)
    : m_save(save), m_followLinks(followLinks), m_accept(accept), m_syncBatch(syncBatch) {
    if (!keepIndex) return;
    m_index = std::make_unique<TileIndex>(TreeIndexRoot(save), followLinks);
}

FolderTileSink::~FolderTileSink() {
    // What was handed over is settled; what was not goes with its temporary files.
    StopSyncer();
}

CString FolderTileSink::Location(const TileRef& tile) const { return TilePath(m_save, tile.zoom, tile.x, tile.y); }

CString FolderTileSink::LocationAs(const TileRef& tile, TileFormat format) const {
    CString path = Location(tile);
    if (format == TileFormat::kPng || format == TileFormat::kOther) return path;
    return CString(path.str().substr(0, path.str().size() - 4)) + TileFormatExtension(format);
}

void FolderTileSink::BeginZoom(int zoom) {
    if (PlatformCreateDirectory(ZoomFolder(m_save, zoom))) m_madeZooms.push_back(zoom);
}

TileSink::Column FolderTileSink::BeginColumn(int zoom, int x) {
    const CString column = ColumnFolder(m_save, zoom, x);
    // Every folder a file of the column would go into, before anything is
    // made in one: a column folder made through a linked zoom folder would
    // already be outside. Looked at again for each column, so that a link
    // planted during the run is met as well.
    if (!m_followLinks) {
        m_refusal = FolderRefusal(ZoomFolder(m_save, zoom));
        if (m_refusal.empty()) m_refusal = FolderRefusal(column);
        if (m_refusal.empty() && m_index) m_refusal = m_index->FolderRefusalOf(zoom);
        if (!m_refusal.empty()) return Column::kUnwritable;
    }
    if (PlatformCreateDirectory(column)) {
        std::lock_guard<std::mutex> lock(m_madeMutex);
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
        switch (CheckStoredTile(LocationAs(tile, format), format)) {
            case StoredTile::kValid: return StoredTile::kValid;
            case StoredTile::kInvalid: found = StoredTile::kInvalid; break;
            case StoredTile::kMissing: break;
        }
    }
    return found;
}

void FolderTileSink::Remove(const TileRef& tile) {
    for (TileFormat format : kTreeFormats)
        if (m_accept & TileFormatBit(format)) RemoveIfPresent(LocationAs(tile, format));
    if (m_index) m_index->Erase(tile);
}

TileValidators FolderTileSink::Validators(const TileRef& tile) {
    return m_index ? m_index->Get(tile) : TileValidators();
}

bool FolderTileSink::InMadeColumn(const TileRef& tile) {
    std::lock_guard<std::mutex> lock(m_madeMutex);
    // The newest first: the writer follows close behind the walk.
    for (auto made = m_madeColumns.rbegin(); made != m_madeColumns.rend(); ++made)
        if (made->zoom == tile.zoom && made->firstX <= tile.x && tile.x <= made->lastX) return true;
    return false;
}

bool FolderTileSink::Store(const TileRef& tile, const std::string& body) {
    TileFormat format = TileFormatOf(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    if (format == TileFormat::kOther) format = TileFormat::kPng;  // the tree's name for what is no image
    const CString path = LocationAs(tile, format);
    if (m_syncBatch > 0) {
        // A column this run made held nothing when it was made, and this run
        // writes each of its tiles once: there is no file of the tile to look
        // at, nor one of another format to remove. (The rename still refuses
        // a read-only file, should another program put one there meanwhile.)
        const bool made = InMadeColumn(tile);
        // A read-only tile stays, and nothing is put in place of a pipe or a
        // device: told now, as the tile's own failure.
        if (!made && (PlatformIsReadOnlyFile(path) || !TileReplaceable(path))) return false;
        // A full batch goes as the next tile comes (or the writer idles), so
        // that the validators of its last tile go with it; so does a part of
        // one when the syncer has nothing to do, so that the tiles are on the
        // disk soon and the run's end waits for few of them.
        const int held = static_cast<int>(m_batch.files.size());
        if (held > 0 && (held >= m_syncBatch ||
                         std::chrono::steady_clock::now() - m_batchStart >= std::chrono::seconds(1) ||
                         (m_syncBatch > kEarlyBatch && held >= kEarlyBatch && SyncerIdle())))
            HandOverBatch();
        auto file = std::make_unique<PendingTile>();
        if (!file->Open(path) || !file->Write(body)) return false;
        if (m_batch.files.empty()) m_batchStart = std::chrono::steady_clock::now();
        Written w;
        w.file = std::move(file);
        w.tile = tile;
        w.format = format;
        w.path = path;
        w.inMadeColumn = made;
        m_batch.files.push_back(std::move(w));
        return true;
    }
    if (!StoreTile(path, body)) return false;
    // The tile in another format, of an earlier run or another server, goes
    // once this one is in place, whatever this run takes.
    for (TileFormat other : kTreeFormats)
        if (other != format) RemoveIfPresent(LocationAs(tile, other));
    return true;
}

void FolderTileSink::HandOverBatch() {
    if (m_batch.files.empty() && m_batch.keeps.empty()) return;
    std::unique_lock<std::mutex> lock(m_syncMutex);
    if (!m_syncer.joinable()) {
        m_syncEnd = false;
        m_syncer = std::thread([this] { SyncLoop(); });
    }
    // One batch at a time is synced while the next one is written: a batch
    // full before the last one is settled waits for it, so that no more
    // than two batches' files are open at once.
    m_syncIdle.wait(lock, [this] { return !m_handedAny && !m_syncing; });
    m_handed = std::move(m_batch);
    m_batch = Batch();
    m_handedAny = true;
    m_syncWake.notify_one();
}

bool FolderTileSink::SyncerIdle() {
    std::lock_guard<std::mutex> lock(m_syncMutex);
    return !m_handedAny && !m_syncing;
}

void FolderTileSink::SyncBatch() {
    HandOverBatch();
    std::unique_lock<std::mutex> lock(m_syncMutex);
    m_syncIdle.wait(lock, [this] { return !m_handedAny && !m_syncing; });
}

void FolderTileSink::StopSyncer() {
    {
        std::lock_guard<std::mutex> lock(m_syncMutex);
        if (!m_syncer.joinable()) return;
        m_syncEnd = true;
        m_syncWake.notify_one();
    }
    m_syncer.join();
}

void FolderTileSink::SyncLoop() {
    std::unique_lock<std::mutex> lock(m_syncMutex);
    for (;;) {
        // A batch handed over before the end is still settled.
        m_syncWake.wait(lock, [this] { return m_handedAny || m_syncEnd; });
        if (!m_handedAny) return;
        Batch batch = std::move(m_handed);
        m_handed = Batch();
        m_handedAny = false;
        m_syncing = true;
        lock.unlock();
        std::vector<Settled> settled = SettleBatch(&batch.files);
        // The validators once their tiles are on the disk for good: the index
        // never tells of a tile that a power cut could still take back.
        bool indexKept = true;
        if (m_index) {
            size_t at = 0;
            for (const Settled& s : settled) {
                for (int64_t i = 0; i < s.tiles && at < batch.files.size(); ++i, ++at) {
                    const Written& w = batch.files[at];
                    if (s.kept && w.hasValidators) m_index->Put(w.tile, w.validators);
                }
            }
            for (const auto& keep : batch.keeps) m_index->Put(keep.first, keep.second);
            indexKept = m_index->Save(false);
        }
        batch = Batch();
        lock.lock();
        m_settled.insert(m_settled.end(), settled.begin(), settled.end());
        if (!indexKept) m_indexFailed = true;
        m_syncing = false;
        m_syncIdle.notify_all();
    }
}

std::vector<TileSink::Settled> FolderTileSink::SettleBatch(std::vector<Written>* batch) const {
    std::vector<Settled> settled;
    // One wait for the data of every file where the system can; else each
    // file waits for its own as it is put in place.
    const bool synced = PlatformSyncFileSystem(m_save) != FALSE;
    std::vector<CString> folders;
    Settled run;  // the tiles put in place one after the other
    for (Written& w : *batch) {
        if (!w.file->PutInPlace(!synced)) {
            if (run.tiles > 0) settled.push_back(run);
            run = Settled();
            Settled lost;
            lost.tiles = 1;
            lost.kept = false;
            lost.why = "cannot write " + w.path.ToUtf8() + InTheWaySuffix(w.path);
            settled.push_back(lost);
            continue;
        }
        ++run.tiles;
        if (!w.inMadeColumn)
            for (TileFormat other : kTreeFormats)
                if (other != w.format) RemoveIfPresent(LocationAs(w.tile, other));
        const CString folder = FolderOf(w.path);
        if (folders.empty() || !(folders.back() == folder)) folders.push_back(folder);
    }
    // The renames on the disk too before the tiles count as stored.
    bool placed = synced ? PlatformSyncFileSystem(m_save) != FALSE : true;
    if (!synced)
        for (const CString& folder : folders) placed = PlatformSyncFolder(folder) != FALSE && placed;
    if (run.tiles > 0) {
        if (!placed) {
            run.kept = false;
            run.why = "cannot write into " + m_save.ToUtf8() + ": its tiles cannot be synced to the disk";
        }
        settled.push_back(run);
    }
    return settled;
}

void FolderTileSink::Settle(std::vector<Settled>* settled) {
    std::lock_guard<std::mutex> lock(m_syncMutex);
    settled->insert(settled->end(), m_settled.begin(), m_settled.end());
    m_settled.clear();
}

bool FolderTileSink::KeepValidators(const TileRef& tile, const TileValidators& validators, std::string* error) {
    if (!m_index) return true;
    if (m_syncBatch > 0) {
        // Kept by the syncer with the tile's batch; a tile the server said
        // has not changed with the batch now.
        Written* last = m_batch.files.empty() ? nullptr : &m_batch.files.back();
        if (last != nullptr && !last->hasValidators && last->tile.zoom == tile.zoom && last->tile.x == tile.x &&
            last->tile.y == tile.y) {
            last->hasValidators = true;
            last->validators = validators;
        } else {
            m_batch.keeps.emplace_back(tile, validators);
        }
        return IndexKept(error);
    }
    m_index->Put(tile, validators);
    return SaveIndex(false, error);
}

bool FolderTileSink::IndexKept(std::string* error) {
    {
        std::lock_guard<std::mutex> lock(m_syncMutex);
        if (!m_indexFailed) return true;
    }
    return SaveIndex(false, error);
}

bool FolderTileSink::CommitPending(std::string* error) {
    if (m_syncBatch == 0) return SaveIndex(false, error);
    SyncBatch();
    return !m_index || IndexKept(error);
}

bool FolderTileSink::SaveIndex(bool force, std::string* error) {
    if (!m_index || m_index->Save(force)) return true;
    *error = m_index->LastRefusal();
    if (error->empty()) {
        *error = "cannot write the tile index in " + (m_save + CString(kTileIndexFolder)).ToUtf8();
        const std::string why = m_index->Trouble();
        if (!why.empty()) *error += ": " + why;
    }
    return false;
}

bool FolderTileSink::Finish(bool, std::string* error) {
    SyncBatch();
    StopSyncer();
    std::lock_guard<std::mutex> lock(m_madeMutex);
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
    std::wstring path = target.str();
    // A folder given as "tiles/" is named "tiles".
    while (path.size() > 1 && PlatformIsPathSeparator(path.back())) path.pop_back();
    size_t start = 0;
    for (size_t i = 0; i < path.size(); ++i)
        if (PlatformIsPathSeparator(path[i])) start = i + 1;
    std::wstring name = path.substr(start);
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos && dot > 0) name.erase(dot);
    info.stem = CString(name).ToUtf8();
    info.minZoom = minZoom;
    info.maxZoom = maxZoom;

    const double limit = TileYToLat(0, 0);
    if (area.kind == GeoArea::kBbox) {
        info.south = area.south;
        info.north = area.north;
        info.west = area.west;
        info.east = area.east;
        double middle = area.west <= area.east ? (area.west + area.east) / 2 : (area.west + area.east + 360) / 2;
        // Across the antimeridian: the middle of the box as it wraps.
        if (middle > 180) middle -= 360;
        info.centerLon = middle;
        info.centerLat = (area.south + area.north) / 2;
    } else {
        // Any other area: the tiles of the deepest zoom cover it most
        // closely; a window that wraps around the world spans all of it, one
        // that crosses the antimeridian runs east from its west.
        const TileWindow w = AreaTileWindow(area, maxZoom);
        const int grid = 1 << maxZoom;
        if (w.maxX - w.minX + 1 < grid) {
            const auto wrap = [](double lon) { return lon < -180 ? lon + 360 : lon > 180 ? lon - 360 : lon; };
            info.west = wrap(TileXToLon(w.minX, maxZoom));
            info.east = wrap(TileXToLon(w.maxX + 1, maxZoom));
        }
        info.north = std::min(limit, TileYToLat(std::max(w.minY, 0), maxZoom));
        info.south = std::max(-limit, TileYToLat(std::min(w.maxY + 1, grid), maxZoom));
        info.centerLon = area.kind == GeoArea::kCenter ? area.lon : (info.west + info.east) / 2;
        info.centerLat = area.kind == GeoArea::kCenter ? area.lat : (info.south + info.north) / 2;
        if (area.kind != GeoArea::kCenter && info.west > info.east) {
            info.centerLon = (info.west + info.east + 360) / 2;
            if (info.centerLon > 180) info.centerLon -= 360;
        }
    }
    info.centerZoom = ViewZoom(info.west, info.south, info.east, info.north, minZoom, maxZoom);
    return info;
}

namespace {

// The width of a box in degrees, east of its west: 360 for the whole world.
double Span(double west, double east) { return west <= east ? east - west : east - west + 360; }

// The row of a latitude in tiles of zoom 0: 0 at the top, 1 at the bottom.
double MercatorRow(double lat) {
    const double limit = TileYToLat(0, 0);
    const double r = std::max(-limit, std::min(limit, lat)) * 3.14159265358979323846 / 180;
    return (1 - std::log(std::tan(r) + 1 / std::cos(r)) / 3.14159265358979323846) / 2;
}

std::string Fixed(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

}  // namespace

int ViewZoom(double west, double south, double east, double north, int minZoom, int maxZoom) {
    const double wide = Span(west, east) / 360, high = MercatorRow(south) - MercatorRow(north);
    int best = minZoom;
    for (int z = minZoom; z <= maxZoom; ++z) {
        const double tiles = static_cast<double>(1u << z);
        if (wide * tiles <= 4 + 1e-9 && high * tiles <= 3 + 1e-9) best = z;
    }
    return best;
}

ArchiveInfo MergedArchiveInfo(const ArchiveInfo& run, const HeldArchiveInfo* held, int minZoom, int maxZoom) {
    ArchiveInfo info = run;
    info.minZoom = minZoom;
    info.maxZoom = maxZoom;
    if (!run.name) info.name = held != nullptr && held->name && !held->name->empty() ? held->name : run.stem;
    if (!run.attribution && held != nullptr) info.attribution = held->attribution;
    if (!run.description && held != nullptr) info.description = held->description;
    if (info.attribution && info.attribution->empty()) info.attribution.reset();
    if (info.description && info.description->empty()) info.description.reset();
    if (held != nullptr && held->bounds) {
        info.south = std::min(run.south, held->south);
        info.north = std::max(run.north, held->north);
        // Longitudes are arcs of the circle: the narrower of the two arcs
        // that hold both, one starting at either's west.
        const double w1 = run.west, l1 = Span(run.west, run.east), w2 = held->west, l2 = Span(held->west, held->east);
        const auto from = [](double a, double b) { return std::fmod(b - a + 720, 360); };  // b east of a
        const double c1 = std::min(360.0, std::max(l1, from(w1, w2) + l2));
        const double c2 = std::min(360.0, std::max(l2, from(w2, w1) + l1));
        double west = c1 <= c2 ? w1 : w2;
        const double width = std::min(c1, c2);
        if (width >= 360 - 1e-9) {
            info.west = -180;
            info.east = 180;
        } else {
            double east = west + width;
            if (east > 180) east -= 360;
            info.west = west;
            info.east = east;
        }
    }
    info.centerZoom = ViewZoom(info.west, info.south, info.east, info.north, minZoom, maxZoom);
    return info;
}

std::string BoundsText(const ArchiveInfo& i) {
    const bool across = i.west > i.east;
    return Fixed(across ? -180 : i.west) + "," + Fixed(i.south) + "," + Fixed(across ? 180 : i.east) + "," +
           Fixed(i.north);
}

std::string AdjustedBoundsText(const ArchiveInfo& i) {
    if (i.west <= i.east) return std::string();
    return Fixed(i.west) + "," + Fixed(i.south) + "," + Fixed(i.east + 360) + "," + Fixed(i.north);
}

std::string CenterText(const ArchiveInfo& i) {
    return Fixed(i.centerLon) + "," + Fixed(i.centerLat) + "," + std::to_string(i.centerZoom);
}

bool ReadBoundsText(const std::string& text, double* west, double* south, double* east, double* north) {
    double v[4];
    size_t at = 0;
    for (int k = 0; k < 4; ++k) {
        const char* begin = text.c_str() + at;
        char* end = nullptr;
        v[k] = std::strtod(begin, &end);
        if (end == begin || !std::isfinite(v[k])) return false;
        at = static_cast<size_t>(end - text.c_str());
        if (k < 3) {
            if (at >= text.size() || text[at] != ',') return false;
            ++at;
        }
    }
    if (at != text.size()) return false;
    if (v[2] > 180 && v[2] <= 540 && v[0] < v[2]) v[2] -= 360;  // an adjusted box: east past 180
    if (v[0] < -180 || v[0] > 180 || v[2] < -180 || v[2] > 180 || v[1] < -90 || v[3] > 90 || v[1] > v[3])
        return false;
    *west = v[0];
    *south = v[1];
    *east = v[2];
    *north = v[3];
    return true;
}

std::string ArchiveMetadataJson(const ArchiveInfo& info, const std::string& extra, const char* format) {
    std::string json = "{\"name\":" + JsonQuoted(info.name ? *info.name : info.stem) + ",\"format\":" +
                       JsonQuoted(format) + ",\"type\":\"baselayer\",\"bounds\":" + JsonQuoted(BoundsText(info)) +
                       ",\"center\":" + JsonQuoted(CenterText(info)) + ",\"minzoom\":" +
                       JsonQuoted(std::to_string(info.minZoom)) + ",\"maxzoom\":" +
                       JsonQuoted(std::to_string(info.maxZoom));
    const std::string adjusted = AdjustedBoundsText(info);
    if (!adjusted.empty()) json += ",\"antimeridian_adjusted_bounds\":" + JsonQuoted(adjusted);
    if (info.attribution) json += ",\"attribution\":" + JsonQuoted(*info.attribution);
    if (info.description) json += ",\"description\":" + JsonQuoted(*info.description);
    if (!extra.empty()) json += "," + extra;
    return json + "}";
}

bool ReadArchiveMetadataJson(const std::string& json, HeldArchiveInfo* held) {
    // Other writers' texts are taken as their bytes stand, UTF-8 or not; a
    // name given twice is taken at its last.
    JsonRules rules;
    rules.utf8 = false;
    std::string why;
    if (!CheckJson(json, 0, rules, &why)) return false;
    const size_t root = JsonSkipSpace(json, 0);
    if (json[root] != '{') return false;
    std::string bounds, adjusted;
    JsonObjectCursor members(json, root);
    for (size_t name, at; members.Next(&name, &at);) {
        if (json[at] != '"') continue;
        const std::string key = JsonStringAt(json, name), value = JsonStringAt(json, at);
        if (key == "name") held->name = value;
        else if (key == "attribution") held->attribution = value;
        else if (key == "description") held->description = value;
        else if (key == "bounds") bounds = value;
        else if (key == "antimeridian_adjusted_bounds") adjusted = value;
    }
    // The narrow box first: the bounds of a box across span the world.
    held->bounds = ReadBoundsText(adjusted, &held->west, &held->south, &held->east, &held->north) ||
                   ReadBoundsText(bounds, &held->west, &held->south, &held->east, &held->north);
    return true;
}

const wchar_t kTreeMetadataFile[] = L"metadata.json";

bool WriteTreeMetadata(const CString& save, const ArchiveInfo& run, std::string* error) {
    const CString path = save + CString(kTreeMetadataFile);
    HeldArchiveInfo held;
    bool had = false;
    // Read only as the plain file it is, and only a small one.
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (PlatformGetPathKind(path) == kPathFile && PlatformReadWholeFile(path, 1u << 20, &data, &size) == kReadOk) {
        had = ReadArchiveMetadataJson(std::string(reinterpret_cast<const char*>(data), size), &held);
        PlatformHeapFree(data);
    }
    // The zooms of the tree: its zoom folders (a run removes those it left empty).
    int minZoom = -1, maxZoom = -1;
    std::vector<CString> names;
    if (PlatformListFolder(save, &names)) {
        for (const CString& name : names) {
            const std::string n = name.ToUtf8();
            if (n.empty() || n.size() > 2 || n.find_first_not_of("0123456789") != std::string::npos) continue;
            if (n.size() == 2 && n[0] == '0') continue;
            const int z = std::stoi(n);
            if (z > 30 || PlatformGetPathKind(save + name) != kPathFolder) continue;
            std::vector<CString> inside;
            if (!PlatformListFolder(save + name, &inside) || inside.empty()) continue;
            if (minZoom < 0 || z < minZoom) minZoom = z;
            if (z > maxZoom) maxZoom = z;
        }
    }
    if (minZoom < 0) {
        minZoom = run.minZoom;
        maxZoom = run.maxZoom;
    }
    const ArchiveInfo info = MergedArchiveInfo(run, had ? &held : nullptr, minZoom, maxZoom);
    if (StoreTile(path, ArchiveMetadataJson(info) + "\n")) return true;
    *error = "cannot write " + path.ToUtf8();
    return false;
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

std::unique_ptr<TileSink> OpenArchiveToCheck(TileSinkKind kind, const CString& target, std::string* error) {
    switch (kind) {
        case TileSinkKind::kMbtiles:
#ifdef VEXLOR_HAVE_SQLITE
            return OpenMbtilesToCheck(target, error);
#else
            *error = "this build reads no MBTiles (it has no SQLite)";
            return nullptr;
#endif
        case TileSinkKind::kPmtiles: return OpenPmtilesToCheck(target, error);
        case TileSinkKind::kFolder: break;
    }
    *error = "not an archive";
    return nullptr;
}
