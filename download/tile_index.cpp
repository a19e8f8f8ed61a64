#include "download/tile_index.h"

#include <chrono>
#include <cstdlib>
#include <vector>

#include "download/tile_store.h"
#include "platform/file.h"
#include "platform/heap.h"

namespace {

// The file is small next to the tiles it speaks for; anything larger is no
// index of ours.
constexpr uint32_t kMaxIndexBytes = 512u * 1024 * 1024;
// While a run goes on, the file is written at most this often.
constexpr int64_t kSaveEverySeconds = 60;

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

TileIndex::TileIndex(const CString& save) : m_path(save + CString(kTileIndexFile)) {}

uint64_t TileIndex::Key(const TileRef& tile) {
    return (static_cast<uint64_t>(tile.zoom) << 58) | (static_cast<uint64_t>(tile.x) << 29) |
           static_cast<uint64_t>(tile.y);
}

std::string TileIndex::Serialize(const std::map<uint64_t, TileValidators>& entries) {
    std::string text;
    for (const auto& e : entries) {
        const uint64_t k = e.first;
        const TileValidators& v = e.second;
        text += std::to_string(k >> 58) + "/" + std::to_string((k >> 29) & 0x1FFFFFFF) + "/" +
                std::to_string(k & 0x1FFFFFFF) + "\t" + std::to_string(v.fetchedAt) + "\t" +
                std::to_string(v.expiresAt) + "\t" + (Storable(v.etag) ? v.etag : std::string()) + "\t" +
                (Storable(v.lastModified) ? v.lastModified : std::string()) + "\n";
    }
    return text;
}

std::map<uint64_t, TileValidators> TileIndex::Parse(const std::string& text) {
    std::map<uint64_t, TileValidators> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without its end was cut by a kill: not read.
        if (end == std::string::npos) break;
        const std::vector<std::string> fields = Split(text.substr(start, end - start), '\t');
        start = end + 1;
        if (fields.size() != 5) continue;
        const std::vector<std::string> zxy = Split(fields[0], '/');
        int64_t z = 0, x = 0, y = 0;
        TileValidators v;
        if (zxy.size() != 3 || !ReadInteger(zxy[0], kMaxZoom, &z) || !ReadInteger(zxy[1], (1LL << z) - 1, &x) ||
            !ReadInteger(zxy[2], (1LL << z) - 1, &y) || !ReadInteger(fields[1], INT64_MAX / 2, &v.fetchedAt) ||
            !ReadInteger(fields[2], INT64_MAX / 2, &v.expiresAt))
            continue;
        v.etag = fields[3];
        v.lastModified = fields[4];
        entries[Key(TileRef{static_cast<int>(z), static_cast<int>(x), static_cast<int>(y)})] = v;
    }
    return entries;
}

void TileIndex::Load() {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (PlatformReadWholeFile(m_path, kMaxIndexBytes, &data, &size) != kReadOk) return;
    const std::string text(reinterpret_cast<const char*>(data), size);
    PlatformHeapFree(data);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries = Parse(text);
    m_lastSave = SteadySeconds();
}

TileValidators TileIndex::Get(const TileRef& tile) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(Key(tile));
    return it != m_entries.end() ? it->second : TileValidators();
}

void TileIndex::Put(const TileRef& tile, const TileValidators& validators) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries[Key(tile)] = validators;
    m_dirty = true;
}

void TileIndex::Erase(const TileRef& tile) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_entries.erase(Key(tile)) > 0) m_dirty = true;
}

bool TileIndex::Save(bool force) {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_dirty) return true;
        const int64_t now = SteadySeconds();
        if (!force && now - m_lastSave < kSaveEverySeconds) return true;
        text = Serialize(m_entries);
        m_dirty = false;
        m_lastSave = now;
    }
    // The tiles' own way to disk: a new temporary file renamed over the old.
    if (StoreTile(m_path, text)) return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dirty = true;
    return false;
}
