#include "download/pmtiles_sink.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "download/fetch_outcome.h"
#include "download/pmtiles_format.h"
#include "download/tile_store.h"
#include "platform/file.h"
#include "png/Verify.h"

namespace fs = std::filesystem;

namespace {

// The sidecar: this line, then one record per stored tile.
const char kSidecarMagic[8] = {'V', 'X', 'P', 'M', 'S', 'C', '1', '\n'};
// A record: "TL", zoom (1 byte), x, y and length (4 bytes each), the bytes.
constexpr size_t kRecordHead = 15;
constexpr char kRecordMark[2] = {'T', 'L'};

uint32_t ReadLittle32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void PutLittle32(uint32_t v, std::string* out) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// FNV-1a over the bytes: a first sort of blobs, which equal bytes confirm.
uint64_t ContentHash(const std::string& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

fs::path PathOf(const CString& path) { return fs::u8path(path.ToUtf8()); }

class PmtilesSink : public TileSink {
public:
    PmtilesSink(const CString& target, const ArchiveInfo& info)
        : m_target(target), m_sidecar(PmtilesSidecarPath(target)), m_info(info) {}

    bool Open(std::string* error) {
        std::error_code ec;
        // The archive goes over a file at the end, never over anything else.
        const fs::file_status target = fs::symlink_status(PathOf(m_target), ec);
        if (fs::exists(target) && !fs::is_regular_file(target)) {
            *error = "cannot write " + m_target.ToUtf8() + ": it is no file";
            return false;
        }
        const fs::path path = PathOf(m_sidecar);
        const fs::file_status status = fs::symlink_status(path, ec);
        if (!fs::exists(status)) {
            // Made exclusively, as a tile's temporary file is: nothing planted
            // there is written through.
            CFile file;
            if (!file.Open(m_sidecar, CFile::modeCreateNew | CFile::modeWrite)) return Failed(error, "cannot be made");
            try {
                file.Write(kSidecarMagic, sizeof kSidecarMagic);
                file.Close();
            } catch (const CFileException&) {
                return Failed(error, "cannot be written");
            }
        } else if (!fs::is_regular_file(status)) {
            return Failed(error, "is no file");
        }
        m_file.open(path, std::ios::in | std::ios::out | std::ios::binary);
        if (!m_file) return Failed(error, "cannot be opened");
        char magic[sizeof kSidecarMagic] = {};
        m_file.read(magic, sizeof magic);
        if (!m_file || !std::equal(magic, magic + sizeof magic, kSidecarMagic))
            return Failed(error, "is not a sidecar of vexlor-cli");
        return Scan(path, error);
    }

    CString Where(const TileRef& tile) const override {
        return m_target + CString::FromUtf8("#" + std::to_string(tile.zoom) + "/" + std::to_string(tile.x) + "/" +
                                            std::to_string(tile.y));
    }

    // A sidecar with no record has nothing to check: every column is fresh,
    // as one this run made in the tree.
    Column BeginColumn(int, int) override { return m_empty ? Column::kFresh : Column::kMayHold; }

    StoredTile Check(const TileRef& tile) override {
        const uint64_t id = Id(tile);
        std::string bytes;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_slots.find(id);
            if (it == m_slots.end() || it->second.state == Slot::kRemoved) return StoredTile::kMissing;
            if (it->second.state != Slot::kUnchecked) return it->second.state == Slot::kValid ? StoredTile::kValid : StoredTile::kInvalid;
            if (!ReadBlob(it->second, &bytes)) return StoredTile::kInvalid;
        }
        const bool valid = PngVerify(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) == PNG_VERIFY_OK;
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_slots.find(id);
        if (it != m_slots.end() && it->second.state == Slot::kUnchecked) it->second.state = valid ? Slot::kValid : Slot::kInvalid;
        return valid ? StoredTile::kValid : StoredTile::kInvalid;
    }

    void Remove(const TileRef& tile) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_slots.find(Id(tile));
        if (it != m_slots.end()) it->second.state = Slot::kRemoved;
    }

    bool Store(const TileRef& tile, const std::string& body) override {
        std::string record(kRecordMark, sizeof kRecordMark);
        record.push_back(static_cast<char>(tile.zoom));
        PutLittle32(static_cast<uint32_t>(tile.x), &record);
        PutLittle32(static_cast<uint32_t>(tile.y), &record);
        PutLittle32(static_cast<uint32_t>(body.size()), &record);
        record += body;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Flushed at once: a killed run keeps every record it wrote whole.
        m_file.seekp(static_cast<std::streamoff>(m_end));
        m_file.write(record.data(), static_cast<std::streamsize>(record.size()));
        m_file.flush();
        if (!m_file) return false;
        Slot& slot = m_slots[Id(tile)];
        slot.offset = m_end + kRecordHead;
        slot.length = static_cast<uint32_t>(body.size());
        slot.zoom = static_cast<uint8_t>(tile.zoom);
        slot.state = Slot::kValid;  // the engine checked it whole
        m_end += record.size();
        return true;
    }

    bool Finish(bool complete, std::string* error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_file.flush();
        // An unfinished run leaves the sidecar for the next one.
        if (!complete) return static_cast<bool>(m_file) || Failed(error, "cannot be written");
        if (!WriteArchive(error)) return false;
        m_file.close();
        std::error_code ec;
        fs::remove(PathOf(m_sidecar), ec);
        return true;
    }

private:
    struct Slot {
        enum State : uint8_t { kUnchecked, kValid, kInvalid, kRemoved };
        uint64_t offset = 0;  // of the bytes in the sidecar
        uint32_t length = 0;
        uint8_t zoom = 0;
        State state = kUnchecked;
    };

    static uint64_t Id(const TileRef& tile) {
        return PmtilesTileId(tile.zoom, static_cast<uint32_t>(tile.x), static_cast<uint32_t>(tile.y));
    }

    bool Failed(std::string* error, const std::string& why) {
        *error = "cannot write " + m_target.ToUtf8() + ": its sidecar " + m_sidecar.ToUtf8() + " " + why;
        return false;
    }

    // Every whole record of the sidecar into the index, the last of a tile
    // winning; a record cut short or garbled ends the file there.
    bool Scan(const fs::path& path, std::string* error) {
        std::error_code ec;
        const uint64_t size = fs::file_size(path, ec);
        if (ec) return Failed(error, "cannot be read");
        uint64_t at = sizeof kSidecarMagic;
        unsigned char head[kRecordHead];
        while (at + kRecordHead <= size) {
            m_file.seekg(static_cast<std::streamoff>(at));
            m_file.read(reinterpret_cast<char*>(head), kRecordHead);
            if (!m_file) break;
            const int zoom = head[2];
            const uint32_t x = ReadLittle32(head + 3), y = ReadLittle32(head + 7), length = ReadLittle32(head + 11);
            if (head[0] != kRecordMark[0] || head[1] != kRecordMark[1] || zoom > 30 || x >> zoom != 0 ||
                y >> zoom != 0 || length == 0 || length > kFetchMaxBodyBytes || at + kRecordHead + length > size)
                break;
            Slot& slot = m_slots[PmtilesTileId(zoom, x, y)];
            slot.offset = at + kRecordHead;
            slot.length = length;
            slot.zoom = static_cast<uint8_t>(zoom);
            slot.state = Slot::kUnchecked;
            at += kRecordHead + length;
        }
        m_file.clear();
        if (at < size) {
            // What a kill cut off goes, so that new records follow whole ones.
            m_file.close();
            fs::resize_file(path, at, ec);
            if (ec) return Failed(error, "cannot be mended");
            m_file.open(path, std::ios::in | std::ios::out | std::ios::binary);
            if (!m_file) return Failed(error, "cannot be opened");
        }
        m_end = at;
        m_empty = m_slots.empty();
        return true;
    }

    bool ReadBlob(const Slot& slot, std::string* bytes) {
        bytes->resize(slot.length);
        m_file.seekg(static_cast<std::streamoff>(slot.offset));
        m_file.read(&(*bytes)[0], slot.length);
        if (m_file) return true;
        m_file.clear();
        return false;
    }

    // The archive from the index: header, root directory, metadata, leaf
    // directories, tile data; through a temporary file renamed over the target.
    bool WriteArchive(std::string* error) {
        struct Tile {
            uint64_t id;
            const Slot* slot;
        };
        std::vector<Tile> tiles;
        tiles.reserve(m_slots.size());
        for (auto& kv : m_slots) {
            Slot& slot = kv.second;
            if (slot.state == Slot::kUnchecked) {
                // From an earlier run and not met by this one: checked now.
                std::string bytes;
                const bool valid = ReadBlob(slot, &bytes) &&
                                   PngVerify(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) == PNG_VERIFY_OK;
                slot.state = valid ? Slot::kValid : Slot::kInvalid;
            }
            if (slot.state == Slot::kValid) tiles.push_back(Tile{kv.first, &slot});
        }
        if (tiles.empty()) {
            *error = "cannot write " + m_target.ToUtf8() + ": not one tile to put in it";
            return false;
        }
        std::sort(tiles.begin(), tiles.end(), [](const Tile& a, const Tile& b) { return a.id < b.id; });

        // Blobs in id order, each distinct content once.
        std::vector<PmtilesEntry> entries;
        std::vector<const Slot*> blobs;          // in data order
        std::vector<uint64_t> blobOffsets;       // of each blob in the data
        std::unordered_multimap<uint64_t, size_t> byHash;  // content hash to index in blobs
        uint64_t dataLength = 0;
        int minZoom = 99, maxZoom = -1;
        std::string bytes, other;
        for (const Tile& t : tiles) {
            if (!ReadBlob(*t.slot, &bytes)) return Failed(error, "cannot be read");
            minZoom = std::min<int>(minZoom, t.slot->zoom);
            maxZoom = std::max<int>(maxZoom, t.slot->zoom);
            const uint64_t hash = ContentHash(bytes);
            size_t found = blobs.size();
            const auto range = byHash.equal_range(hash);
            for (auto it = range.first; it != range.second && found == blobs.size(); ++it) {
                if (blobs[it->second]->length != bytes.size()) continue;
                if (!ReadBlob(*blobs[it->second], &other)) return Failed(error, "cannot be read");
                if (other == bytes) found = it->second;
            }
            if (found == blobs.size()) {
                byHash.emplace(hash, blobs.size());
                blobs.push_back(t.slot);
                blobOffsets.push_back(dataLength);
                dataLength += bytes.size();
            }
            const uint64_t offset = blobOffsets[found];
            if (!entries.empty()) {
                PmtilesEntry& last = entries.back();
                if (last.offset == offset && last.tileId + last.runLength == t.id) {
                    ++last.runLength;
                    continue;
                }
            }
            PmtilesEntry entry;
            entry.tileId = t.id;
            entry.offset = offset;
            entry.length = static_cast<uint32_t>(bytes.size());
            entry.runLength = 1;
            entries.push_back(entry);
        }

        std::string root, leaves;
        BuildDirectories(entries, kPmtilesMaxRoot, &root, &leaves);
        const std::string metadata = "{\"name\":" + JsonString(m_info.name) +
                                     ",\"format\":\"png\",\"type\":\"baselayer\",\"generator\":\"vexlor-cli\"}";
        PmtilesHeader h;
        h.rootOffset = kPmtilesHeaderSize;
        h.rootLength = root.size();
        h.metadataOffset = h.rootOffset + h.rootLength;
        h.metadataLength = metadata.size();
        h.leavesOffset = h.metadataOffset + h.metadataLength;
        h.leavesLength = leaves.size();
        h.dataOffset = h.leavesOffset + h.leavesLength;
        h.dataLength = dataLength;
        h.addressedTiles = tiles.size();
        h.tileEntries = entries.size();
        h.tileContents = blobs.size();
        h.minZoom = static_cast<uint8_t>(minZoom);
        h.maxZoom = static_cast<uint8_t>(maxZoom);
        h.minLon = m_info.west;
        h.minLat = m_info.south;
        h.maxLon = m_info.east;
        h.maxLat = m_info.north;
        h.centerZoom = static_cast<uint8_t>(std::min(std::max(m_info.centerZoom, minZoom), maxZoom));
        h.centerLon = m_info.centerLon;
        h.centerLat = m_info.centerLat;

        CFile out;
        CString temp;
        if (!CreateTempBeside(m_target, &out, &temp)) {
            *error = "cannot write " + m_target.ToUtf8();
            return false;
        }
        try {
            const std::string head = EncodeHeader(h) + root + metadata + leaves;
            out.Write(head.data(), static_cast<UINT>(head.size()));
            // Gathered into large writes: the blobs are small.
            std::string chunk;
            for (const Slot* blob : blobs) {
                if (!ReadBlob(*blob, &bytes)) throw CFileException();
                chunk += bytes;
                if (chunk.size() >= (1u << 20)) {
                    out.Write(chunk.data(), static_cast<UINT>(chunk.size()));
                    chunk.clear();
                }
            }
            if (!chunk.empty()) out.Write(chunk.data(), static_cast<UINT>(chunk.size()));
            out.Close();
            CFile::Rename(temp, m_target);
        } catch (const CFileException&) {
            try {
                if (out.IsOpen()) out.Close();
            } catch (const CFileException&) {
            }
            RemoveIfPresent(temp);
            *error = "cannot write " + m_target.ToUtf8();
            return false;
        }
        return true;
    }

    CString m_target, m_sidecar;
    ArchiveInfo m_info;
    std::mutex m_mutex;  // the file and the index
    std::fstream m_file;
    uint64_t m_end = 0;  // where the next record goes
    bool m_empty = false;  // no record when it was opened
    std::unordered_map<uint64_t, Slot> m_slots;
};

}  // namespace

CString PmtilesSidecarPath(const CString& target) { return target + CString(L".resume"); }

std::unique_ptr<TileSink> OpenPmtilesSink(const CString& target, const ArchiveInfo& info, std::string* error) {
    auto sink = std::make_unique<PmtilesSink>(target, info);
    if (!sink->Open(error)) return nullptr;
    return sink;
}
