#include "download/tile_index.h"

#include <chrono>
#include <vector>

#include "download/tile_store.h"
#include "download/worker_plan.h"
#include "platform/file.h"
#include "platform/heap.h"

namespace {

// Columns held in memory: the ones the connections work in, and a margin
// for the writer, which lags behind them.
constexpr size_t kHeldColumns = 16;
// A column's file is small next to its tiles; anything larger is no index of ours.
constexpr uint32_t kMaxColumnBytes = 64u * 1024 * 1024;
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
                (Storable(v.lastModified) ? v.lastModified : std::string()) + "\n";
    }
    return text;
}

std::map<int, TileValidators> TileIndex::Parse(const std::string& text, int zoom) {
    std::map<int, TileValidators> rows;
    if (zoom < 0 || zoom > kMaxZoom) return rows;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // A last line without its end was cut short: not read.
        if (end == std::string::npos) break;
        const std::vector<std::string> fields = Split(text.substr(start, end - start), '\t');
        start = end + 1;
        int64_t y = 0;
        TileValidators v;
        if (fields.size() != 5 || !ReadInteger(fields[0], (1LL << zoom) - 1, &y) ||
            !ReadInteger(fields[1], INT64_MAX / 4, &v.fetchedAt) || !ReadInteger(fields[2], INT64_MAX / 4, &v.expiresAt))
            continue;
        v.etag = fields[3];
        v.lastModified = fields[4];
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
    if (m_columns.size() >= kHeldColumns) {
        if (m_columns.back().dirty && !WriteLocked(m_columns.back())) m_failed = true;
        m_columns.pop_back();
    }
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
        PlatformReadWholeFile(path, kMaxColumnBytes, &data, &size) == kReadOk) {
        column.rows = Parse(std::string(reinterpret_cast<const char*>(data), size), tile.zoom);
        PlatformHeapFree(data);
    }
    return column;
}

bool TileIndex::WriteLocked(Column& column) {
    // Looked at before every write: a link planted while the run goes is
    // refused as one found at its start.
    std::string refusal = FolderRefusalOf(column.zoom);
    if (!refusal.empty()) {
        m_refusal = refusal;
        return false;
    }
    // The tiles' own way to disk: a new temporary file renamed over the old.
    if (!MakeFolderTree(ZoomFolder(m_root, column.zoom)) ||
        !StoreTile(ColumnFolder(m_root, column.zoom, column.x), Serialize(column.rows)))
        return false;
    column.dirty = false;
    return true;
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
    column.rows[tile.y] = validators;
    column.dirty = true;
}

void TileIndex::Erase(const TileRef& tile) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Column& column = ColumnLocked(tile);
    if (column.rows.erase(tile.y) > 0) column.dirty = true;
}

bool TileIndex::Save(bool force) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t now = SteadySeconds();
    if (force || now - m_lastSave >= kIdleSaveSeconds) {
        m_lastSave = now;
        for (Column& column : m_columns)
            if (column.dirty && !WriteLocked(column)) m_failed = true;
    }
    return !m_failed;
}
