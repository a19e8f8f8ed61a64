#include "download/tile_index.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "download/tile_store.h"
#include "download/tile_paths.h"
#include "platform/file.h"
#include "platform/heap.h"

namespace {

// Columns held in memory: the ones the connections work in, and a margin
// for the writer, which lags behind them.
constexpr size_t kHeldColumns = 16;
// A column's file holds a line per row of its zoom at most, some tens of
// bytes each (a long validator now and then): a file larger than its zoom
// can need is no index of ours. It is dropped as damaged, never read.
constexpr uint64_t kColumnBytesPerRow = 256;
constexpr uint64_t kColumnSlackBytes = 4096;
constexpr uint64_t kMaxColumnBytes = 16u * 1024 * 1024;
// What the held columns may take together, roughly: past it the least
// recently used go early, so that planted columns of the largest size
// cannot fill memory sixteen times over.
constexpr size_t kHeldBytes = 32u * 1024 * 1024;
// A row's share of memory beside its two validators' text.
constexpr size_t kRowBytes = 96;

uint32_t ColumnByteBound(int zoom) {
    const uint64_t bound = (uint64_t(1) << zoom) * kColumnBytesPerRow + kColumnSlackBytes;
    return static_cast<uint32_t>(bound < kMaxColumnBytes ? bound : kMaxColumnBytes);
}

size_t RowWeight(const TileValidators& v) {
    size_t bytes = kRowBytes + v.etag.size() + v.lastModified.size();
    for (const LayerValidators& layer : v.overlays) bytes += 64 + layer.etag.size() + layer.lastModified.size();
    return bytes;
}
// While the run is idle, changed columns are written at most this often.
constexpr int64_t kIdleSaveSeconds = 5;

int64_t SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A field the line can hold: no tab, no line end.
bool Storable(const std::string& value) {
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

bool ReadInteger(const std::string& text, int64_t max, int64_t* value) {
    if (text.empty() || text.size() > 18) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > max) return false;
    *value = v;
    return true;
}

std::vector<std::string> Split(const std::string& text, char by) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(by, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}


}  // namespace

CString TreeIndexRoot(const CString& save) { return WithSeparator(save + CString(kTileIndexFolder)); }

std::string FolderRefusal(const CString& folder) {
    std::wstring name = folder.str();
    while (name.size() > 1 && PlatformIsPathSeparator(name.back())) name.pop_back();
    if (PlatformGetPathKind(CString(name)) != kPathLink) return std::string();
    return CString(name).ToUtf8() + " is a link: nothing is written beyond a link inside the output";
}

TileIndex::TileIndex(const CString& root, bool followLinks)
    : m_root(root), m_followLinks(followLinks), m_lastSave(SteadySeconds()) {}

std::string TileIndex::FolderRefusalOf(int zoom) const {
    if (m_followLinks) return std::string();
    const std::string root = FolderRefusal(m_root);
    return root.empty() ? FolderRefusal(ZoomFolder(m_root, zoom)) : root;
}

std::string TileIndex::LastRefusal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refusal;
}

std::string TileIndex::Serialize(const std::map<int, TileValidators>& rows) {
    std::string text;
    for (const auto& row : rows) {
        const TileValidators& v = row.second;
        text += std::to_string(row.first) + "\t" + std::to_string(v.fetchedAt) + "\t" + std::to_string(v.expiresAt) +
                "\t" + (Storable(v.etag) ? v.etag : std::string()) + "\t" +
                (Storable(v.lastModified) ? v.lastModified : std::string());
        for (const LayerValidators& layer : v.overlays)
            text += std::string("\t") + (layer.missing ? "-" : "+") + "\t" +
                    (Storable(layer.etag) ? layer.etag : std::string()) + "\t" +
                    (Storable(layer.lastModified) ? layer.lastModified : std::string());
        text += "\n";
    }
    return text;
}

std::map<int, TileValidators> TileIndex::Parse(const std::string& text, int zoom) {
    return Parse(text.data(), text.size(), zoom);
}

std::map<int, TileValidators> TileIndex::Parse(const char* text, size_t size, int zoom) {
    std::map<int, TileValidators> rows;
    if (zoom < 0 || zoom > kMaxEngineZoom) return rows;
    size_t start = 0;
    while (start < size) {
        const void* found = std::memchr(text + start, '\n', size - start);
        // A last line without its end was cut short: not read.
        if (found == nullptr) break;
        const size_t end = static_cast<size_t>(static_cast<const char*>(found) - text);
        const std::vector<std::string> fields = Split(std::string(text + start, end - start), '\t');
        start = end + 1;
        int64_t y = 0;
        TileValidators v;
        if (fields.size() < 5 || (fields.size() - 5) % 3 != 0 || !ReadInteger(fields[0], (1LL << zoom) - 1, &y) ||
            !ReadInteger(fields[1], INT64_MAX / 4, &v.fetchedAt) || !ReadInteger(fields[2], INT64_MAX / 4, &v.expiresAt))
            continue;
        v.etag = fields[3];
        v.lastModified = fields[4];
        bool layersRead = true;
        for (size_t f = 5; f < fields.size(); f += 3) {
            LayerValidators layer;
            layersRead = layersRead && (fields[f] == "+" || fields[f] == "-");
            layer.missing = fields[f] == "-";
            layer.etag = fields[f + 1];
            layer.lastModified = fields[f + 2];
            v.overlays.push_back(layer);
        }
        if (!layersRead) continue;
        rows[static_cast<int>(y)] = v;
    }
    return rows;
}

TileIndex::Column& TileIndex::ColumnLocked(const TileRef& tile) {
    for (auto it = m_columns.begin(); it != m_columns.end(); ++it) {
        if (it->zoom != tile.zoom || it->x != tile.x) continue;
        m_columns.splice(m_columns.begin(), m_columns, it);
        return m_columns.front();
    }
    while (!m_columns.empty() && (m_columns.size() >= kHeldColumns || m_heldBytes > kHeldBytes)) EvictLocked();
    m_columns.emplace_front();
    Column& column = m_columns.front();
    column.zoom = tile.zoom;
    column.x = tile.x;
    // The column's file is named as the tiles' column folder is, below the index's root.
    const CString path = ColumnFolder(m_root, tile.zoom, tile.x);
    uint8_t* data = nullptr;
    uint32_t size = 0;
    // Nothing is read from beyond a link either: what is there is no index of this tree.
    if (FolderRefusalOf(tile.zoom).empty() &&
        PlatformReadWholeFile(path, ColumnByteBound(tile.zoom), &data, &size) == kReadOk) {
        column.rows = Parse(reinterpret_cast<const char*>(data), size, tile.zoom);
        PlatformHeapFree(data);
    } else {
        // A FIFO or a device at the column's own name stays where it is, and
        // the column is not written: the tiles come first, the run's end
        // tells of it.
        const PlatformPathType type = PlatformGetPathType(path);
        if (type != kTypeMissing && type != kTypeFile && type != kTypeLink) {
            column.blocked = true;
            if (m_trouble.empty()) m_trouble = WhatIsInTheWay(path);
        }
    }
    for (const auto& row : column.rows) column.bytes += RowWeight(row.second);
    m_heldBytes += column.bytes;
    return column;
}

void TileIndex::EvictLocked() {
    Column& last = m_columns.back();
    if (last.dirty && !WriteLocked(last)) m_failed = true;
    m_heldBytes -= last.bytes;
    m_columns.pop_back();
}

std::string TileIndex::Trouble() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_trouble;
}

bool TileIndex::WriteLocked(Column& column) {
    if (!PrepareLocked(column) ||
        !StoreTile(ColumnFolder(m_root, column.zoom, column.x), Serialize(column.rows)))
        return false;
    column.dirty = false;
    return true;
}

bool TileIndex::PrepareLocked(const Column& column) {
    if (column.blocked) return false;
    // Looked at before every write: a link planted while the run goes is
    // refused as one found at its start.
    std::string refusal = FolderRefusalOf(column.zoom);
    if (!refusal.empty()) {
        m_refusal = refusal;
        return false;
    }
    // What a killed run left half written of this zoom's columns goes, once
    // a run, before the first column of the zoom is written.
    if (m_cleanedZooms.insert(column.zoom).second)
        RemoveStaleTempsWhere(ZoomFolder(m_root, column.zoom), [](const std::wstring& of) {
            return !of.empty() && of.find_first_not_of(L"0123456789") == std::wstring::npos;
        });
    // The tiles' own way to disk: a new temporary file renamed over the old.
    return MakeFolderTree(ZoomFolder(m_root, column.zoom));
}

TileValidators TileIndex::Get(const TileRef& tile) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Column& column = ColumnLocked(tile);
    const auto it = column.rows.find(tile.y);
    return it != column.rows.end() ? it->second : TileValidators();
}

void TileIndex::Put(const TileRef& tile, const TileValidators& validators) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Column& column = ColumnLocked(tile);
    const auto it = column.rows.find(tile.y);
    if (it != column.rows.end()) Forget(column, it->second);
    column.rows[tile.y] = validators;
    column.bytes += RowWeight(validators);
    m_heldBytes += RowWeight(validators);
    column.dirty = true;
}

void TileIndex::Erase(const TileRef& tile) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Column& column = ColumnLocked(tile);
    const auto it = column.rows.find(tile.y);
    if (it == column.rows.end()) return;
    Forget(column, it->second);
    column.rows.erase(it);
    column.dirty = true;
}

void TileIndex::Forget(Column& column, const TileValidators& row) {
    column.bytes -= RowWeight(row);
    m_heldBytes -= RowWeight(row);
}

bool TileIndex::Save(bool force) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t now = SteadySeconds();
    if (force || now - m_lastSave >= kIdleSaveSeconds) {
        m_lastSave = now;
        // Every changed column at once, with one wait for the disk.
        std::vector<Column*> changed;
        std::vector<std::pair<CString, std::string>> files;
        for (Column& column : m_columns) {
            if (!column.dirty) continue;
            if (!PrepareLocked(column)) {
                m_failed = true;
                continue;
            }
            changed.push_back(&column);
            files.emplace_back(ColumnFolder(m_root, column.zoom, column.x), Serialize(column.rows));
        }
        const std::vector<bool> written = StoreFilesTogether(files);
        for (size_t i = 0; i < changed.size(); ++i) {
            if (written[i])
                changed[i]->dirty = false;
            else
                m_failed = true;
        }
    }
    return !m_failed;
}
