#include "download/pmtiles_sink.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "download/json_text.h"
#include "download/pmtiles_format.h"
#include "download/tile_index.h"
#include "download/tile_store.h"
#include "download/tile_validity.h"
#include "platform/file.h"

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

// Exactly count bytes at offset into out; false when the file ends before
// them or a read fails.
bool ReadExactly(CFile& file, uint64_t offset, char* out, size_t count) {
    try {
        file.Seek(offset);
        while (count > 0) {
            const UINT n = file.Read(out, static_cast<UINT>(std::min<size_t>(count, 1u << 30)));
            if (n == 0) return false;
            out += n;
            count -= n;
        }
        return true;
    } catch (const CFileException&) {
        return false;
    }
}

class PmtilesSink : public TileSink {
public:
    PmtilesSink(const CString& target, const ArchiveInfo& info)
        : m_target(target), m_sidecar(PmtilesSidecarPath(target)), m_info(info),
          m_index(PmtilesIndexPath(target)) {}

    bool Open(std::string* error) {
        // What a killed final write left goes; a running writer's stays.
        RemoveStaleTempsOf(m_target);
        // The archive goes over a file at the end, never over anything else.
        const PlatformPathKind target = PlatformGetPathKind(m_target);
        if (target != kPathFile && target != kPathMissing) {
            *error = "cannot write " + m_target.ToUtf8() + ": it is no file";
            return false;
        }
        // A finished archive is taken up before any sidecar is made, so that
        // one that is refused leaves nothing behind.
        if (target == kPathFile && !OpenArchive(error)) return false;
        const PlatformPathKind sidecar = PlatformGetPathKind(m_sidecar);
        if (sidecar == kPathMissing) {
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
        } else if (sidecar != kPathFile) {
            return Failed(error, "is no file");
        }
        // Opened as the plain file it was found to be, never through a link
        // put there since.
        if (!m_file.Open(m_sidecar, CFile::modeReadWrite)) return Failed(error, "cannot be opened");
        char magic[sizeof kSidecarMagic] = {};
        if (!ReadExactly(m_file, 0, magic, sizeof magic) || !std::equal(magic, magic + sizeof magic, kSidecarMagic))
            return Failed(error, "is not a sidecar of vexlor-cli");
        return Scan(error);
    }

    // Read only, for Check alone: the archive, the sidecar or both, as they
    // are; nothing is made, cut or cleared away.
    bool OpenToCheck(std::string* error) {
        m_readOnly = true;
        const PlatformPathKind target = PlatformGetPathKind(m_target);
        const PlatformPathKind sidecar = PlatformGetPathKind(m_sidecar);
        if (target == kPathMissing && sidecar == kPathMissing) {
            *error = "cannot read " + m_target.ToUtf8() + ": no such file";
            return false;
        }
        if (target != kPathFile && target != kPathMissing) {
            *error = "cannot read " + m_target.ToUtf8() + ": it is no file";
            return false;
        }
        if (target == kPathFile && !OpenArchive(error)) return false;
        if (sidecar == kPathMissing) return true;
        if (sidecar != kPathFile) return Failed(error, "is no file");
        if (!m_file.Open(m_sidecar, CFile::modeRead)) return Failed(error, "cannot be opened");
        char magic[sizeof kSidecarMagic] = {};
        if (!ReadExactly(m_file, 0, magic, sizeof magic) || !std::equal(magic, magic + sizeof magic, kSidecarMagic))
            return Failed(error, "is not a sidecar of vexlor-cli");
        return Scan(error);
    }

    CString Location(const TileRef& tile) const override {
        return m_target + CString::FromUtf8("#" + std::to_string(tile.zoom) + "/" + std::to_string(tile.x) + "/" +
                                            std::to_string(tile.y));
    }

    // A sidecar with no record has nothing to check: every column is fresh,
    // as one this run made in the tree.
    Column BeginColumn(int, int) override { return m_empty ? Column::kFresh : Column::kMayHold; }

    // A tile is the sidecar's last record of it, or else the archive's; a
    // record that does not verify gives way to the archive's tile.
    StoredTile Check(const TileRef& tile) override {
        const uint64_t id = Id(tile);
        for (;;) {
            Pending pending;
            TileFormat format;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                const StoredTile known = Decide(id, &pending);
                if (!pending.what) return known;
                format = m_format;
            }
            // Verified outside the lock: the connections check side by side.
            const bool valid = IsTileOf(format, pending.bytes);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (*pending.what == kUnchecked) *pending.what = valid ? kValid : kInvalid;
        }
    }

    std::string Admit(TileFormat format) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_formatKnown) {
            m_formatKnown = true;
            m_format = format;
        }
        if (format == m_format) return std::string();
        return std::string("archive-holds-") + TileFormatName(m_format) + "-not-" + TileFormatName(format);
    }

    // A tile of the archive's one format, by the rule of every tile.
    static bool IsTileOf(TileFormat format, const std::string& bytes) {
        return CheckTile(bytes, TileFormatBit(format)).Valid();
    }

    void Remove(const TileRef& tile) override {
        m_index.Erase(tile);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slots[Id(tile)].state = kRemoved;
    }

    bool Store(const TileRef& tile, const std::string& body) override {
        std::string record(kRecordMark, sizeof kRecordMark);
        record.push_back(static_cast<char>(tile.zoom));
        PutLittle32(static_cast<uint32_t>(tile.x), &record);
        PutLittle32(static_cast<uint32_t>(tile.y), &record);
        PutLittle32(static_cast<uint32_t>(body.size()), &record);
        record += body;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Handed to the system at once, unbuffered: a killed run keeps every
        // record it wrote whole. After one failure the sidecar takes no more.
        if (m_writeFailed) return false;
        try {
            m_file.Seek(m_end);
            m_file.Write(record.data(), static_cast<UINT>(record.size()));
        } catch (const CFileException&) {
            m_writeFailed = true;
            return false;
        }
        Slot& slot = m_slots[Id(tile)];
        slot.offset = m_end + kRecordHead;
        slot.length = static_cast<uint32_t>(body.size());
        slot.zoom = static_cast<uint8_t>(tile.zoom);
        slot.state = kValid;  // the engine checked it whole
        m_end += record.size();
        if (m_unsynced++ == 0) m_batchStart = std::chrono::steady_clock::now();
        if (m_unsynced >= kBatchTiles || std::chrono::steady_clock::now() - m_batchStart >= kBatchTime) SyncLocked();
        return true;
    }

    // A tile is stored once its record is on the disk: the sidecar is synced
    // a batch at a time, as an MBTiles file is committed.
    bool Batched() const override { return true; }
    void Settle(std::vector<Settled>* settled) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        settled->insert(settled->end(), m_settled.begin(), m_settled.end());
        m_settled.clear();
    }

    // The archive is no place for what a refresh asks with: it is written
    // whole, by other programs too. They are kept beside it, as the tree's.
    TileValidators Validators(const TileRef& tile) override { return m_index.Get(tile); }

    bool KeepValidators(const TileRef& tile, const TileValidators& validators, std::string* error) override {
        m_index.Put(tile, validators);
        return m_index.Save(false) || IndexFailed(error);
    }

    bool CommitPending(std::string* error) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            SyncLocked();
        }
        return m_index.Save(false) || IndexFailed(error);
    }

    bool Finish(bool complete, std::string* error) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // An unfinished run leaves the sidecar for the next one. A
            // complete one's tiles are in the archive, synced before it is
            // put in place, once that is written; until then in the sidecar.
            SyncLocked();
            if (!complete) {
                if (m_writeFailed) return Failed(error, "cannot be written");
            } else {
                if (!WriteArchive(error)) return false;
                try {
                    m_file.Close();
                } catch (const CFileException&) {
                }
                RemoveIfPresent(m_sidecar);
            }
        }
        // The tiles come first: validators that cannot be kept cost a refresh
        // conditional requests, never the archive.
        return m_index.Save(true) || IndexFailed(error);
    }

private:
    // Syncs the records written since the last sync, and tells their batch
    // kept, or lost when the sync or a write failed.
    void SyncLocked() {
        if (m_unsynced == 0) return;
        Settled batch;
        batch.tiles = m_unsynced;
        m_unsynced = 0;
        try {
            if (m_writeFailed) throw CFileException();
            m_file.Flush();
        } catch (const CFileException&) {
            m_writeFailed = true;
            batch.kept = false;
            batch.why = "cannot write " + m_target.ToUtf8() + ": its sidecar " + m_sidecar.ToUtf8() +
                        " cannot be written";
        }
        m_settled.push_back(batch);
    }

    bool IndexFailed(std::string* error) {
        *error = m_index.LastRefusal();
        if (error->empty()) {
            *error = "cannot write the tile index " + PmtilesIndexPath(m_target).ToUtf8();
            const std::string why = m_index.Trouble();
            if (!why.empty()) *error += ": " + why;
        }
        return false;
    }

    enum State : uint8_t { kUnchecked, kValid, kInvalid, kRemoved };
    // A tile of the sidecar, or one Remove took away.
    struct Slot {
        uint64_t offset = 0;  // of the bytes in the sidecar
        uint32_t length = 0;
        uint8_t zoom = 0;
        State state = kUnchecked;
    };
    // The finished archive's tiles as runs that share a blob: its entries,
    // never one per tile, so that runs of any length cost nothing.
    struct OldRun {
        uint64_t id;
        uint32_t runLength;
        uint32_t blob;  // in m_oldBlobs
    };
    // A distinct blob of the archive, checked once however many tiles share it.
    struct OldBlob {
        uint64_t offset;  // from the start of the file
        uint32_t length;
        State state;
    };
    // Where the bytes of a tile of the new archive come from.
    struct Body {
        bool old;         // the finished archive, else the sidecar
        uint64_t offset;
        uint32_t length;
    };
    // A state Check must settle by verifying bytes.
    struct Pending {
        State* what = nullptr;
        std::string bytes;
    };

    static uint64_t Id(const TileRef& tile) {
        return PmtilesTileId(tile.zoom, static_cast<uint32_t>(tile.x), static_cast<uint32_t>(tile.y));
    }

    // Under the lock: the tile as far as it is known, or *pending to verify.
    StoredTile Decide(uint64_t id, Pending* pending) {
        bool damaged = false;
        const auto it = m_slots.find(id);
        if (it != m_slots.end()) {
            Slot& slot = it->second;
            if (slot.state == kRemoved) return StoredTile::kMissing;
            if (ToVerify(Body{false, slot.offset, slot.length}, &slot.state, pending)) return StoredTile::kInvalid;
            if (slot.state == kValid) return StoredTile::kValid;
            damaged = true;
        }
        const OldRun* run = FindOld(id);
        if (run == nullptr) return damaged ? StoredTile::kInvalid : StoredTile::kMissing;
        OldBlob& blob = m_oldBlobs[run->blob];
        if (ToVerify(Body{true, blob.offset, blob.length}, &blob.state, pending)) return StoredTile::kInvalid;
        return blob.state == kValid ? StoredTile::kValid : StoredTile::kInvalid;
    }

    // Under the lock: true with the bytes of an unchecked tile in *pending,
    // for Check to verify; a tile whose bytes cannot be read is settled as
    // none.
    bool ToVerify(const Body& body, State* state, Pending* pending) {
        if (*state != kUnchecked) return false;
        if (ReadTileBytes(body, &pending->bytes)) {
            pending->what = state;
            return true;
        }
        *state = kInvalid;
        return false;
    }

    // The bytes of a kept tile, never more than a tile can be.
    bool ReadTileBytes(const Body& body, std::string* bytes) {
        return !FetchBodyTooLarge(body.length) && ReadBody(body, bytes);
    }

    const OldRun* FindOld(uint64_t id) const {
        auto it = std::upper_bound(m_old.begin(), m_old.end(), id, [](uint64_t v, const OldRun& r) { return v < r.id; });
        if (it == m_old.begin()) return nullptr;
        --it;
        return id - it->id < it->runLength ? &*it : nullptr;
    }

    // Verified now when no run checked it: at the end, for tiles this run did not meet.
    bool Verified(const Body& body, State* state) {
        if (*state == kUnchecked) {
            std::string bytes;
            *state = ReadTileBytes(body, &bytes) && IsTileOf(m_format, bytes) ? kValid : kInvalid;
        }
        return *state == kValid;
    }

    // The target's tiles read back: refused with the reason when it is no
    // archive this program can read and write again.
    bool OpenArchive(std::string* error) {
        PmtilesArchive archive;
        PmtilesRead read = PmtilesRead::kReadFailed;
        bool sized = false;
        if (m_archive.Open(m_target, CFile::modeRead)) {
            try {
                m_archiveLength = m_archive.GetLength();
                sized = true;
            } catch (const CFileException&) {
            }
        }
        if (sized) {
            read = ReadPmtilesArchive(
                m_archiveLength,
                [this](uint64_t offset, size_t length, std::string* out) {
                    return ReadBody(Body{true, offset, static_cast<uint32_t>(length)}, out);
                },
                &archive);
        }
        if (read != PmtilesRead::kOk) {
            *error = Cannot() + m_target.ToUtf8() + ": " + PmtilesReadText(read, archive.header);
            return false;
        }
        // Each distinct blob once: entries that share offset and length share it.
        std::vector<uint32_t> byPlace(archive.tiles.size());
        for (size_t i = 0; i < byPlace.size(); ++i) byPlace[i] = static_cast<uint32_t>(i);
        const auto place = [&](uint32_t i) { return std::make_pair(archive.tiles[i].offset, archive.tiles[i].length); };
        std::sort(byPlace.begin(), byPlace.end(), [&](uint32_t a, uint32_t b) { return place(a) < place(b); });
        m_old.resize(archive.tiles.size());
        for (size_t k = 0; k < byPlace.size(); ++k) {
            const PmtilesEntry& e = archive.tiles[byPlace[k]];
            if (k == 0 || place(byPlace[k - 1]) != place(byPlace[k]))
                m_oldBlobs.push_back(OldBlob{e.offset, e.length, kUnchecked});
            m_old[byPlace[k]] = OldRun{e.tileId, e.runLength, static_cast<uint32_t>(m_oldBlobs.size() - 1)};
        }
        m_oldHeader = archive.header;
        m_hadArchive = true;
        ReadHeld();
        m_format = TileFormatOfPmtilesType(archive.header.tileType);
        m_formatKnown = !archive.tiles.empty();
        return true;
    }

    // What the finished archive tells of itself: the texts of its metadata
    // JSON (of any writer; metadata that is no JSON object keeps nothing),
    // its box from the header unless the JSON tells the narrow box of one
    // across the antimeridian.
    void ReadHeld() {
        const PmtilesHeader& o = m_oldHeader;
        std::string stored, json;
        // Stored as the directories are: gzip from most writers, ours included.
        if (o.metadataLength > 0 && o.metadataLength <= (1u << 20) &&
            o.metadataOffset + o.metadataLength <= m_archiveLength &&
            ReadBody(Body{true, o.metadataOffset, static_cast<uint32_t>(o.metadataLength)}, &stored) &&
            PmtilesDecompress(stored, o.internalCompression, 1u << 20, &json) == PmtilesRead::kOk)
            ReadArchiveMetadataJson(json, &m_held);
        if (m_held.bounds && m_held.west > m_held.east) return;
        m_held.bounds = o.minLon >= -180 && o.minLon <= o.maxLon && o.maxLon <= 180 && o.minLat >= -90 &&
                        o.minLat <= o.maxLat && o.maxLat <= 90;
        m_held.west = o.minLon;
        m_held.south = o.minLat;
        m_held.east = o.maxLon;
        m_held.north = o.maxLat;
    }

    bool Failed(std::string* error, const std::string& why) {
        *error = Cannot() + m_target.ToUtf8() + ": its sidecar " + m_sidecar.ToUtf8() + " " + why;
        return false;
    }

    const char* Cannot() const { return m_readOnly ? "cannot read " : "cannot write "; }

    // Every whole record of the sidecar into the index, the last of a tile
    // winning; a record cut short or garbled ends the file there.
    bool Scan(std::string* error) {
        uint64_t size = 0;
        try {
            size = m_file.GetLength();
        } catch (const CFileException&) {
            return Failed(error, "cannot be read");
        }
        uint64_t at = sizeof kSidecarMagic;
        unsigned char head[kRecordHead];
        while (at + kRecordHead <= size) {
            if (!ReadExactly(m_file, at, reinterpret_cast<char*>(head), kRecordHead)) break;
            const int zoom = head[2];
            const uint32_t x = ReadLittle32(head + 3), y = ReadLittle32(head + 7), length = ReadLittle32(head + 11);
            if (head[0] != kRecordMark[0] || head[1] != kRecordMark[1] || zoom > 30 || x >> zoom != 0 ||
                y >> zoom != 0 || length == 0 || FetchBodyTooLarge(length) || at + kRecordHead + length > size)
                break;
            Slot& slot = m_slots[PmtilesTileId(zoom, x, y)];
            slot.offset = at + kRecordHead;
            slot.length = length;
            slot.zoom = static_cast<uint8_t>(zoom);
            slot.state = kUnchecked;
            at += kRecordHead + length;
        }
        if (at < size && !m_readOnly) {
            // What a kill cut off goes, so that new records follow whole ones.
            try {
                m_file.SetLength(at);
            } catch (const CFileException&) {
                return Failed(error, "cannot be mended");
            }
        }
        m_end = at;
        m_empty = m_slots.empty() && m_old.empty();
        // A sidecar's records are of the format of the archive it adds to;
        // without one, of its first record.
        if (!m_formatKnown && !m_slots.empty()) {
            const Slot& first = m_slots.begin()->second;
            char sign[12] = {};
            if (ReadExactly(m_file, first.offset, sign, std::min<uint64_t>(sizeof sign, first.length))) {
                const TileFormat format = TileFormatOf(reinterpret_cast<const uint8_t*>(sign),
                                                       std::min<size_t>(sizeof sign, first.length));
                if (format != TileFormat::kOther) {
                    m_format = format;
                    m_formatKnown = true;
                }
            }
        }
        return true;
    }

    bool ReadBody(const Body& body, std::string* bytes) {
        bytes->resize(body.length);
        return ReadExactly(body.old ? m_archive : m_file, body.offset, &(*bytes)[0], body.length);
    }

    // The new archive's tiles in id order, each distinct content once, as
    // they are laid out before a byte of the archive is written.
    struct Layout {
        std::vector<PmtilesEntry> entries;
        std::vector<Body> bodies;           // in data order
        std::vector<uint64_t> bodyOffsets;  // of each in the data
        uint64_t dataLength = 0;
        uint64_t addressed = 0;  // tiles, each tile of a run counted
        // Content hash to index in bodies, for contents met again.
        std::unordered_multimap<uint64_t, size_t> byHash;
        bool readFailed = false;
    };
    static constexpr size_t kNoBody = SIZE_MAX;

    // The index in layout's bodies of body's content, added when it is new;
    // kNoBody when its bytes, or those of a body it may equal, cannot be read.
    size_t ContentOf(Layout* layout, const Body& body) {
        std::string bytes, other;
        if (!ReadBody(body, &bytes)) return kNoBody;
        const uint64_t hash = ContentHash(bytes);
        const auto range = layout->byHash.equal_range(hash);
        for (auto it = range.first; it != range.second; ++it) {
            if (layout->bodies[it->second].length != bytes.size()) continue;
            if (!ReadBody(layout->bodies[it->second], &other)) return kNoBody;
            if (other == bytes) return it->second;
        }
        const size_t found = layout->bodies.size();
        layout->byHash.emplace(hash, found);
        layout->bodies.push_back(body);
        layout->bodyOffsets.push_back(layout->dataLength);
        layout->dataLength += body.length;
        return found;
    }

    // Tiles id .. id + count - 1, all of body, into the entries: a run that
    // goes on from the last entry's joins it. *known (null: none) caches the
    // body's index in bodies.
    void AddTiles(Layout* layout, uint64_t id, uint64_t count, const Body& body, size_t* known) {
        size_t found = known != nullptr ? *known : kNoBody;
        if (found == kNoBody) {
            found = ContentOf(layout, body);
            if (found == kNoBody) {
                layout->readFailed = true;
                return;
            }
            if (known != nullptr) *known = found;
        }
        const uint64_t offset = layout->bodyOffsets[found];
        std::vector<PmtilesEntry>& entries = layout->entries;
        layout->addressed += count;
        while (count > 0) {
            if (!entries.empty()) {
                PmtilesEntry& last = entries.back();
                if (last.offset == offset && last.tileId + last.runLength == id && last.runLength < UINT32_MAX) {
                    const uint64_t more = std::min<uint64_t>(count, UINT32_MAX - last.runLength);
                    last.runLength += static_cast<uint32_t>(more);
                    id += more;
                    count -= more;
                    continue;
                }
            }
            PmtilesEntry entry;
            entry.tileId = id;
            entry.offset = offset;
            entry.length = layout->bodies[found].length;
            entry.runLength = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
            entries.push_back(entry);
            id += entry.runLength;
            count -= entry.runLength;
        }
    }

    // Every tile of the new archive: the sidecar's records and the finished
    // archive's runs in id order, a run cut where a record or a removal of
    // the same tile stands in for it; a record that does not verify gives way
    // to the archive's tile under it.
    void LayOut(Layout* layout) {
        std::vector<std::pair<uint64_t, Slot*>> slots;
        slots.reserve(m_slots.size());
        for (auto& kv : m_slots) slots.emplace_back(kv.first, &kv.second);
        std::sort(slots.begin(), slots.end());
        std::vector<size_t> bodyOfOld(m_oldBlobs.size(), kNoBody);  // an old blob's index in bodies, once added
        const auto oldBody = [this](const OldRun& run) {
            const OldBlob& blob = m_oldBlobs[run.blob];
            return Body{true, blob.offset, blob.length};
        };
        const auto addSlot = [&](uint64_t id, Slot& slot, const OldRun* under) {
            if (slot.state == kRemoved) return;
            if (Verified(Body{false, slot.offset, slot.length}, &slot.state))
                AddTiles(layout, id, 1, Body{false, slot.offset, slot.length}, nullptr);
            else if (under != nullptr && Verified(oldBody(*under), &m_oldBlobs[under->blob].state))
                AddTiles(layout, id, 1, oldBody(*under), &bodyOfOld[under->blob]);
        };
        size_t next = 0;
        for (const OldRun& run : m_old) {
            for (; next < slots.size() && slots[next].first < run.id; ++next) addSlot(slots[next].first, *slots[next].second, nullptr);
            const bool valid = Verified(oldBody(run), &m_oldBlobs[run.blob].state);
            uint64_t at = run.id;
            const uint64_t end = run.id + run.runLength;
            for (; next < slots.size() && slots[next].first < end; ++next) {
                const uint64_t id = slots[next].first;
                if (valid && id > at) AddTiles(layout, at, id - at, oldBody(run), &bodyOfOld[run.blob]);
                addSlot(id, *slots[next].second, &run);
                at = id + 1;
            }
            if (valid && at < end) AddTiles(layout, at, end - at, oldBody(run), &bodyOfOld[run.blob]);
        }
        for (; next < slots.size(); ++next) addSlot(slots[next].first, *slots[next].second, nullptr);
    }

    // Header, root directory, metadata and leaf directories of the laid out
    // archive: everything before its tile data.
    std::string ArchiveHead(const Layout& layout) {
        const std::vector<PmtilesEntry>& entries = layout.entries;
        const int minZoom = PmtilesTileZoom(entries.front().tileId);
        const int maxZoom = PmtilesTileZoom(entries.back().tileId + entries.back().runLength - 1);
        std::string root, leaves;
        // Directories and metadata in gzip, as other writers store them and
        // some readers require.
        BuildDirectories(entries, kPmtilesMaxRoot, &root, &leaves, kPmtilesGzip);
        // The texts the run was not given and the area of the old tiles stay.
        const ArchiveInfo info = MergedArchiveInfo(m_info, m_hadArchive ? &m_held : nullptr, minZoom, maxZoom);
        const std::string metadata = ArchiveMetadataJson(info, "\"generator\":\"vexlor-cli\"", MbtilesFormatName(m_format));
        const std::string storedMetadata = PmtilesCompress(metadata, kPmtilesGzip);
        PmtilesHeader h;
        h.internalCompression = kPmtilesGzip;
        h.tileType = static_cast<uint8_t>(PmtilesTileType(m_format));
        h.rootOffset = kPmtilesHeaderSize;
        h.rootLength = root.size();
        h.metadataOffset = h.rootOffset + h.rootLength;
        h.metadataLength = storedMetadata.size();
        h.leavesOffset = h.metadataOffset + h.metadataLength;
        h.leavesLength = leaves.size();
        h.dataOffset = h.leavesOffset + h.leavesLength;
        h.dataLength = layout.dataLength;
        h.addressedTiles = layout.addressed;
        h.tileEntries = entries.size();
        h.tileContents = layout.bodies.size();
        h.minZoom = static_cast<uint8_t>(minZoom);
        h.maxZoom = static_cast<uint8_t>(maxZoom);
        // As BoundsText: a box across the antimeridian spans the world's
        // width, its narrow box in the JSON.
        const bool across = info.west > info.east;
        h.minLon = across ? -180 : info.west;
        h.minLat = info.south;
        h.maxLon = across ? 180 : info.east;
        h.maxLat = info.north;
        h.centerZoom = static_cast<uint8_t>(info.centerZoom);
        h.centerLon = info.centerLon;
        h.centerLat = info.centerLat;
        return EncodeHeader(h) + root + storedMetadata + leaves;
    }

    // Whether the archive about to be written is byte for byte the one at the
    // target: the same head (header, directories, metadata) and every blob
    // the old file's, in the same place, with nothing after them.
    bool SameAsTarget(const std::string& head, const Layout& layout) {
        if (!m_hadArchive || m_archiveLength != head.size() + layout.dataLength) return false;
        for (size_t i = 0; i < layout.bodies.size(); ++i)
            if (!layout.bodies[i].old || layout.bodies[i].offset != head.size() + layout.bodyOffsets[i]) return false;
        std::string there(head.size(), '\0');
        return ReadExactly(m_archive, 0, &there[0], there.size()) && there == head;
    }

    // The head and the tile data written as a tile is (tile_store.h): to a
    // temporary file beside the target, on the disk before it is renamed over
    // the target, the rename on the disk too before the sidecar goes, so
    // that a power cut leaves one or the other.
    bool WriteInPlace(const std::string& head, const Layout& layout, std::string* error) {
        PendingTile out;
        if (!out.Open(m_target) || !out.Write(head)) return TargetFailed(error, std::string());
        // Gathered into large writes: the blobs are small.
        std::string chunk, bytes;
        for (size_t i = 0; i <= layout.bodies.size(); ++i) {
            if (i < layout.bodies.size()) {
                if (!ReadBody(layout.bodies[i], &bytes)) return TargetFailed(error, std::string());
                chunk += bytes;
            }
            if (chunk.size() >= (1u << 20) || (i == layout.bodies.size() && !chunk.empty())) {
                if (!out.Write(chunk)) return TargetFailed(error, std::string());
                chunk.clear();
            }
        }
        // Closed before it is replaced: Windows renames over no open file.
        try {
            m_archive.Close();
        } catch (const CFileException&) {
            return TargetFailed(error, std::string());
        }
        if (!out.PutInPlace(true)) return TargetFailed(error, std::string());
        if (!PlatformSyncFolder(FolderOf(m_target))) return TargetFailed(error, "its folder cannot be synced");
        return true;
    }

    bool TargetFailed(std::string* error, const std::string& why) {
        *error = "cannot write " + m_target.ToUtf8() + (why.empty() ? std::string() : ": " + why);
        return false;
    }

    // The archive from the sidecar and the finished archive together: laid
    // out and checked, then written unless it is the very file there.
    bool WriteArchive(std::string* error) {
        Layout layout;
        LayOut(&layout);
        if (layout.readFailed) return TargetFailed(error, "its tiles cannot be read back");
        if (layout.entries.empty()) return TargetFailed(error, "not one tile to put in it");
        // The order everything below relies on, checked before a byte is
        // written: an archive out of order is one no reader can search.
        if (!PmtilesEntriesInOrder(layout.entries)) return TargetFailed(error, "its tiles came out of order");
        const std::string head = ArchiveHead(layout);
        // A run that stored, removed and dropped nothing and keeps the header
        // as it was would write the very bytes that are there: the file is
        // left alone, its time and identity with it.
        if (SameAsTarget(head, layout)) return true;
        return WriteInPlace(head, layout, error);
    }

    CString m_target, m_sidecar;
    // Tiles written to the sidecar since its last sync, when the first of them
    // came, and the batches synced (or lost) that the engine has not heard of.
    static constexpr int64_t kBatchTiles = 256;
    static constexpr std::chrono::seconds kBatchTime{1};
    int64_t m_unsynced = 0;
    std::chrono::steady_clock::time_point m_batchStart{};
    std::vector<Settled> m_settled;
    ArchiveInfo m_info;
    TileIndex m_index;  // the validators; locks itself
    std::mutex m_mutex;  // the file and the index
    // The one format of the archive's tiles: the old archive's, else of the
    // sidecar's first record, else of the first tile admitted.
    TileFormat m_format = TileFormat::kPng;
    bool m_formatKnown = false;
    CFile m_file;     // the sidecar
    bool m_writeFailed = false;  // a record could not be written
    CFile m_archive;  // the finished archive taken up, read only
    uint64_t m_archiveLength = 0;
    bool m_hadArchive = false;
    PmtilesHeader m_oldHeader;
    HeldArchiveInfo m_held;  // what the finished archive told of itself
    std::vector<OldRun> m_old;  // in id order
    std::vector<OldBlob> m_oldBlobs;
    uint64_t m_end = 0;  // where the next record goes
    bool m_empty = false;  // no record and no archive's tile when it was opened
    bool m_readOnly = false;  // opened for Check alone (OpenToCheck)
    std::unordered_map<uint64_t, Slot> m_slots;
};

}  // namespace

CString PmtilesSidecarPath(const CString& target) { return target + CString(L".resume"); }

CString PmtilesIndexPath(const CString& target) { return WithSeparator(target + CString(L".index")); }

std::unique_ptr<TileSink> OpenPmtilesSink(const CString& target, const ArchiveInfo& info, std::string* error) {
    auto sink = std::make_unique<PmtilesSink>(target, info);
    if (!sink->Open(error)) return nullptr;
    return sink;
}

std::unique_ptr<TileSink> OpenPmtilesToCheck(const CString& target, std::string* error) {
    auto sink = std::make_unique<PmtilesSink>(target, ArchiveInfo());
    if (!sink->OpenToCheck(error)) return nullptr;
    return sink;
}
