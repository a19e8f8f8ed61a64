/*
 * Turns the numbers and directories of a PMTiles archive into bytes and back. On the way out,
 * entries become delta-coded directories, split into leaves when the root would be too large, and
 * the header is laid down at fixed positions. On the way in, the header is decoded first, its
 * sections are checked against the file size, and only then does a recursive walk read the root
 * and its leaves into one flat list of tiles. The walk leans on those earlier checks: its offset
 * sums cannot wrap because the sections are known to lie within the file. Failures travel up as
 * result codes, which can then be put into words for a message.
 */
#include "download/pmtiles_format.h"

#include "download/tile_format.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "png/deflate.h"

namespace {

// The leaves begin at this many entries each and grow by a fifth until the
// root of their pointers fits.
constexpr size_t kFirstLeafEntries = 4096;

void AppendLittle(uint64_t value, int bytes, std::string* out) {
    // Shifting, rather than copying memory, gives the same bytes on a host of either byte order.
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void AppendPosition(double degrees, std::string* out) {
    // 180 degrees becomes 1,800,000,000, which fits a signed 32-bit integer; a value beyond about
    // 214.7 degrees would not, so callers must pass real longitudes and latitudes.
    const int32_t fixed = static_cast<int32_t>(std::lround(degrees * 10000000.0));
    AppendLittle(static_cast<uint32_t>(fixed), 4, out);
}

// There is no bounds check here: the caller makes sure that at + count lies within bytes, as
// DecodeHeader does with its size test.
uint64_t ReadLittle(const std::string& bytes, size_t at, int count) {
    uint64_t v = 0;
    // The cast to unsigned char comes first because char may be signed: a byte of 0x80 or more
    // would otherwise extend its sign over all the higher bytes.
    for (int i = 0; i < count; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

double ReadPosition(const std::string& bytes, size_t at) {
    // The step through int32_t brings the sign back; without it, positions west or south of zero
    // would come out as large positive numbers.
    return static_cast<int32_t>(static_cast<uint32_t>(ReadLittle(bytes, at, 4))) / 10000000.0;
}

// A varint at *at of bytes; false when it runs off the end or past 64 bits
// (the tenth byte may carry one bit only).
bool ReadVarint(const std::string& bytes, size_t* at, uint64_t* value) {
    // Seven bits a byte, lowest first: the bytes AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300. On
    // failure *value is untouched, but *at has already moved past the bytes read.
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (*at >= bytes.size()) return false;
        const auto byte = static_cast<unsigned char>(bytes[(*at)++]);
        if (shift == 63 && byte > 1) return false;
        v |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) {
            *value = v;
            return true;
        }
    }
    return false;
}

// True when [offset, offset + length) lies within [0, size): no sum that
// could wrap.
bool Within(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// Compression 1 has no name here, since neither refusal that asks for one can hold it: directories
// are accepted with 1 or 2, tiles with 0 or 1.
const char* CompressionName(uint8_t c) {
    switch (c) {
        case 0: return "of unknown compression";
        case 2: return "gzip-compressed";
        case 3: return "brotli-compressed";
        case 4: return "zstd-compressed";
        default: return "of a compression vexlor-cli does not know";
    }
}

const char* TileTypeName(uint8_t t) {
    switch (t) {
        case 0: return "of unknown type";
        case 1: return "vector tiles (MVT)";
        case 3: return "JPEG";
        case 4: return "WebP";
        case 5: return "AVIF";
        default: return "of a type vexlor-cli does not know";
    }
}

// Walks a directory, and the leaves it points to, into archive->tiles.
class DirectoryWalk {
public:
    // Keeps a reference to readAt and a pointer to archive, so both must outlive the walk. The
    // header in archive must already be decoded and its sections checked against the file. One
    // object serves one archive, as the running id and leaf totals are never reset.
    DirectoryWalk(const PmtilesReadAt& readAt, PmtilesArchive* archive) : m_readAt(readAt), m_archive(archive) {}

    // The directory at depth (the root is 0), of length bytes at offset.
    PmtilesRead Walk(uint64_t offset, uint64_t length, int depth) {
        // Tested before the read, so that a length claimed by a header or a pointer cannot ask for
        // a larger buffer than the cap.
        if (length > kPmtilesMaxDirectory) return PmtilesRead::kTooLarge;
        std::string bytes;
        if (!m_readAt(offset, static_cast<size_t>(length), &bytes) || bytes.size() != length)
            return PmtilesRead::kReadFailed;
        if (m_archive->header.internalCompression != kPmtilesNone) {
            // A separate string is needed, because PmtilesDecompress clears its output before it
            // looks at its input.
            std::string inflated;
            const PmtilesRead read =
                PmtilesDecompress(bytes, m_archive->header.internalCompression, kPmtilesMaxDirectory, &inflated);
            if (read != PmtilesRead::kOk) return read;
            bytes.swap(inflated);
        }
        std::vector<PmtilesEntry> entries;
        const PmtilesRead decoded = DecodeDirectory(bytes, &entries);
        if (decoded != PmtilesRead::kOk) return decoded;
        const PmtilesHeader& h = m_archive->header;
        for (const PmtilesEntry& e : entries) {
            if (e.runLength == 0) {
                // A leaf: its bytes within the leaves, each read once, so that
                // no pointer back at a leaf makes the walk go round. Its id is
                // the first of its tiles, and a reader that searches finds
                // them by it: it keeps the order of the tiles too.
                if (depth + 1 >= kPmtilesMaxDepth) return PmtilesRead::kTooDeep;
                // Setting the least id to the pointer's own id makes the recursive call refuse a
                // leaf whose first tile lies below it.
                if (e.tileId < m_next) return PmtilesRead::kOutOfOrder;
                m_next = e.tileId;
                if (!Within(e.offset, e.length, h.leavesLength)) return PmtilesRead::kBeyondFile;
                // Leaves that do not overlap can never add up to more than their section. In a
                // section of 1000 bytes, a leaf of 600 pointed at twice makes 1200 and stops the
                // walk. The sum is tested after each addition of a 32-bit length, so it cannot
                // wrap.
                m_leafBytes += e.length;
                if (m_leafBytes > h.leavesLength) return PmtilesRead::kLeafLoop;
                const PmtilesRead leaf = Walk(h.leavesOffset + e.offset, e.length, depth + 1);
                if (leaf != PmtilesRead::kOk) return leaf;
                continue;
            }
            if (e.tileId < m_next) return PmtilesRead::kOutOfOrder;
            if (!Within(e.offset, e.length, h.dataLength)) return PmtilesRead::kBeyondFile;
            // Counts the tiles of the whole archive so far, not of this directory, so many small
            // leaves cannot get past the cap together.
            if (m_archive->tiles.size() >= kPmtilesMaxEntries) return PmtilesRead::kTooLarge;
            PmtilesEntry tile = e;
            // From an offset within the data section to one within the file. Both parts were
            // checked, so the sum stays within the file size.
            tile.offset = h.dataOffset + e.offset;
            m_archive->tiles.push_back(tile);
            // The first id after the run, so a tile covered twice is refused at the next entry.
            // DecodeDirectory has already kept the run below kPmtilesIdEnd.
            m_next = e.tileId + e.runLength;
        }
        return PmtilesRead::kOk;
    }

private:
    const PmtilesReadAt& m_readAt;
    PmtilesArchive* m_archive;
    uint64_t m_next = 0;       // the least id the next tile entry may have
    uint64_t m_leafBytes = 0;  // of the leaves read so far
};

}  // namespace

int PmtilesTileZoom(uint64_t id) {
    // Id 20 passes the bounds 1 and 5 but not 21, so its zoom is 2. The limit of 31 also keeps the
    // shift at 62 bits or less; one step more would shift by 64, which is undefined.
    int z = 0;
    // (4^(z+1) - 1) / 3: the first id of zoom z + 1.
    while (z < 31 && id >= ((uint64_t{1} << (2 * (z + 1))) - 1) / 3) ++z;
    return z;
}

// Goes from the largest quadrant to the smallest, adding the tiles of the quadrants the curve
// visits earlier. For 2/3/0, before is 5; s = 2 adds 4 * 3 = 12 and turns the point back to (3,
// 0); s = 1 adds 3. The id is 20, the last of zoom 2.
uint64_t PmtilesTileId(int z, uint32_t x, uint32_t y) {
    const uint64_t before = ((uint64_t{1} << (2 * z)) - 1) / 3;
    const uint64_t n = uint64_t{1} << z;
    uint64_t d = 0;
    uint64_t px = x, py = y;
    for (uint64_t s = n / 2; s > 0; s /= 2) {
        const uint64_t rx = (px & s) != 0 ? 1 : 0;
        const uint64_t ry = (py & s) != 0 ? 1 : 0;
        d += s * s * ((3 * rx) ^ ry);
        // Turn the quadrant so that the curve inside it runs the same way.
        if (ry == 0) {
            if (rx == 1) {
                // Mirroring over the full n also flips the bits already used, which does no harm:
                // later rounds test only lower bits.
                px = n - 1 - px;
                py = n - 1 - py;
            }
            std::swap(px, py);
        }
    }
    return before + d;
}

void AppendVarint(uint64_t value, std::string* out) {
    // 300 leaves as AC 02. Zero skips the loop and still takes one byte, which DecodeDirectory
    // counts on when it bounds the entry count.
    while (value >= 0x80) {
        out->push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<char>(value));
}

// Stored column by column, not entry by entry. Two entries with ids 5 and 6, runs of 1, lengths
// 100 and 50 and offsets 0 and 100 give 2, then 5 1, then 1 1, then 100 50, then 1 0.
std::string EncodeDirectory(const std::vector<PmtilesEntry>& entries) {
    std::string out;
    AppendVarint(entries.size(), &out);
    uint64_t last = 0;
    for (const PmtilesEntry& e : entries) {
        AppendVarint(e.tileId - last, &out);
        last = e.tileId;
    }
    for (const PmtilesEntry& e : entries) AppendVarint(e.runLength, &out);
    for (const PmtilesEntry& e : entries) AppendVarint(e.length, &out);
    for (size_t i = 0; i < entries.size(); ++i) {
        // The first entry never counts as following, so its offset is stored as at least 1; a 0
        // there is refused on reading.
        const bool follows = i > 0 && entries[i].offset == entries[i - 1].offset + entries[i - 1].length;
        AppendVarint(follows ? 0 : entries[i].offset + 1, &out);
    }
    return out;
}

bool PmtilesEntriesInOrder(const std::vector<PmtilesEntry>& entries) {
    uint64_t next = 0;
    for (const PmtilesEntry& e : entries) {
        // A run of 0 fails, so this is for tile entries only, not for the leaf pointers
        // BuildDirectories makes. Runs may touch: after id 5 with a run of 3, id 8 passes. An
        // empty list passes too.
        if (e.runLength == 0 || e.length == 0 || e.tileId < next || e.runLength > kPmtilesIdEnd - e.tileId) return false;
        next = e.tileId + e.runLength;
    }
    return true;
}

std::string PmtilesCompress(const std::string& bytes, uint8_t compression) {
    // Any code but gzip gives the bytes back as they are, with no error for an unknown one.
    if (compression != kPmtilesGzip) return bytes;
    const std::vector<uint8_t> gz = DeflateCompress(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                                    kDeflateDefault, DeflateWrap::kGzip);
    return std::string(gz.begin(), gz.end());
}

PmtilesRead PmtilesDecompress(const std::string& stored, uint8_t compression, size_t maxSize, std::string* out) {
    // Cleared before stored is read, so the two must not be the same string. A failure leaves *out
    // empty.
    out->clear();
    if (compression == kPmtilesNone) {
        if (stored.size() > maxSize) return PmtilesRead::kTooLarge;
        *out = stored;
        return PmtilesRead::kOk;
    }
    if (compression != kPmtilesGzip) return PmtilesRead::kCompressed;
    std::vector<uint8_t> inflated;
    const GunzipResult r =
        Gunzip(reinterpret_cast<const uint8_t*>(stored.data()), stored.size(), maxSize, &inflated);
    if (r == GunzipResult::kTooLarge) return PmtilesRead::kTooLarge;
    if (r != GunzipResult::kOk) return PmtilesRead::kBadGzip;
    out->assign(inflated.begin(), inflated.end());
    return PmtilesRead::kOk;
}

void BuildDirectories(const std::vector<PmtilesEntry>& entries, size_t maxRoot, std::string* root, std::string* leaves,
                      uint8_t compression) {
    leaves->clear();
    *root = PmtilesCompress(EncodeDirectory(entries), compression);
    if (root->size() <= maxRoot) return;
    // Larger leaves mean fewer pointers and so a smaller root: 4096 entries each, then 4915, then
    // 5898. With 10,000 entries the first round makes three leaves, the last of 1808.
    for (size_t perLeaf = kFirstLeafEntries;; perLeaf += perLeaf / 5) {
        // Pointer offsets count from the start of *leaves, so what an earlier round left would
        // shift them all.
        leaves->clear();
        std::vector<PmtilesEntry> pointers;
        for (size_t start = 0; start < entries.size(); start += perLeaf) {
            const size_t end = std::min(entries.size(), start + perLeaf);
            const std::string leaf =
                PmtilesCompress(EncodeDirectory(std::vector<PmtilesEntry>(entries.begin() + static_cast<long>(start),
                                                                          entries.begin() + static_cast<long>(end))),
                                compression);
            PmtilesEntry pointer;
            pointer.tileId = entries[start].tileId;
            // Taken before the leaf is appended, so it is where this leaf begins.
            pointer.offset = leaves->size();
            pointer.length = static_cast<uint32_t>(leaf.size());
            pointer.runLength = 0;
            pointers.push_back(pointer);
            *leaves += leaf;
        }
        *root = PmtilesCompress(EncodeDirectory(pointers), compression);
        // With a single pointer left, larger leaves change nothing, so the loop ends even if the
        // root is still above maxRoot.
        if (root->size() <= maxRoot || pointers.size() == 1) return;
    }
}

std::string EncodeHeader(const PmtilesHeader& h) {
    // The order and widths here must match the fixed positions in DecodeHeader: 8 bytes, eleven
    // words up to 96, six single bytes up to 102, the box up to 118, then the center up to 127.
    std::string out = "PMTiles";
    out.push_back(static_cast<char>(h.version));
    for (uint64_t v : {h.rootOffset, h.rootLength, h.metadataOffset, h.metadataLength, h.leavesOffset, h.leavesLength,
                       h.dataOffset, h.dataLength, h.addressedTiles, h.tileEntries, h.tileContents})
        AppendLittle(v, 8, &out);
    out.push_back(h.clustered ? 1 : 0);
    out.push_back(static_cast<char>(h.internalCompression));
    out.push_back(static_cast<char>(h.tileCompression));
    out.push_back(static_cast<char>(h.tileType));
    out.push_back(static_cast<char>(h.minZoom));
    out.push_back(static_cast<char>(h.maxZoom));
    AppendPosition(h.minLon, &out);
    AppendPosition(h.minLat, &out);
    AppendPosition(h.maxLon, &out);
    AppendPosition(h.maxLat, &out);
    out.push_back(static_cast<char>(h.centerZoom));
    AppendPosition(h.centerLon, &out);
    AppendPosition(h.centerLat, &out);
    return out;
}

std::string PmtilesReadText(PmtilesRead result, const PmtilesHeader& h) {
    switch (result) {
        case PmtilesRead::kOk: return "it is a PMTiles archive";
        case PmtilesRead::kNotPmtiles: return "it is no PMTiles archive";
        case PmtilesRead::kVersion:
            return "it is a PMTiles archive of version " + std::to_string(h.version) + ", and only version 3 is read";
        case PmtilesRead::kCompressed:
            return std::string("its PMTiles directories are ") + CompressionName(h.internalCompression) +
                   ", which vexlor-cli does not read";
        case PmtilesRead::kTileCompression:
            return std::string("its PMTiles tiles are ") + CompressionName(h.tileCompression) +
                   ", which vexlor-cli does not read";
        case PmtilesRead::kNotPng:
            return std::string("its PMTiles tiles are ") + TileTypeName(h.tileType) + ", not PNG, JPEG or WebP";
        case PmtilesRead::kBeyondFile:
            return "it is a PMTiles archive cut short or damaged: a part of it lies beyond the end of the file";
        case PmtilesRead::kBadVarint: return "it is a damaged PMTiles archive: a number in a directory never ends";
        case PmtilesRead::kBadDirectory: return "it is a damaged PMTiles archive: a directory does not hold together";
        case PmtilesRead::kTooLarge: return "it is a PMTiles archive with directories larger than vexlor-cli reads";
        case PmtilesRead::kBadGzip:
            return "it is a damaged PMTiles archive: a gzip-compressed directory does not inflate";
        case PmtilesRead::kOutOfOrder: return "it is a damaged PMTiles archive: its tiles are out of order";
        case PmtilesRead::kTooDeep: return "it is a damaged PMTiles archive: its leaf directories nest too deep";
        case PmtilesRead::kLeafLoop: return "it is a damaged PMTiles archive: a leaf directory is pointed at again";
        case PmtilesRead::kReadFailed: return "it cannot be read";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new result has no text.
    return "it cannot be read";
}

PmtilesRead DecodeHeader(const std::string& b, PmtilesHeader* h) {
    // The size test covers every fixed index below, the last field ending at byte 127.
    if (b.size() < kPmtilesHeaderSize || b.compare(0, 7, "PMTiles") != 0) return PmtilesRead::kNotPmtiles;
    // Set before the version is refused, so that PmtilesReadText can name it; the other fields are
    // then left as they were.
    h->version = static_cast<uint8_t>(b[7]);
    if (h->version != 3) return PmtilesRead::kVersion;
    uint64_t* const words[] = {&h->rootOffset,     &h->rootLength, &h->metadataOffset, &h->metadataLength,
                               &h->leavesOffset,   &h->leavesLength, &h->dataOffset,   &h->dataLength,
                               &h->addressedTiles, &h->tileEntries,  &h->tileContents};
    size_t at = 8;
    for (uint64_t* w : words) {
        *w = ReadLittle(b, at, 8);
        at += 8;
    }
    h->clustered = b[96] == 1;
    h->internalCompression = static_cast<uint8_t>(b[97]);
    h->tileCompression = static_cast<uint8_t>(b[98]);
    h->tileType = static_cast<uint8_t>(b[99]);
    h->minZoom = static_cast<uint8_t>(b[100]);
    h->maxZoom = static_cast<uint8_t>(b[101]);
    h->minLon = ReadPosition(b, 102);
    h->minLat = ReadPosition(b, 106);
    h->maxLon = ReadPosition(b, 110);
    h->maxLat = ReadPosition(b, 114);
    h->centerZoom = static_cast<uint8_t>(b[118]);
    h->centerLon = ReadPosition(b, 119);
    h->centerLat = ReadPosition(b, 123);
    return PmtilesRead::kOk;
}

PmtilesRead DecodeDirectory(const std::string& bytes, std::vector<PmtilesEntry>* entries) {
    entries->clear();
    size_t at = 0;
    uint64_t count = 0;
    if (!ReadVarint(bytes, &at, &count)) return PmtilesRead::kBadVarint;
    // Every entry takes four varints of a byte at least: a count beyond that
    // is a lie, and no vector is made for it.
    if (count > (bytes.size() - at) / 4) return PmtilesRead::kBadDirectory;
    // A directory within the 16 MiB cap can claim about 4.2 million entries at most.
    entries->resize(static_cast<size_t>(count));
    uint64_t id = 0, v = 0;
    for (PmtilesEntry& e : *entries) {
        if (!ReadVarint(bytes, &at, &v)) return PmtilesRead::kBadVarint;
        // An id below the one before has a delta that wraps around 64 bits,
        // as a writer forms it from entries out of order.
        if (v > UINT64_MAX - id) return PmtilesRead::kOutOfOrder;
        // The sum must stay below kPmtilesIdEnd, which also keeps the subtraction from wrapping in
        // the next round. A difference of 0 passes here; DirectoryWalk refuses a tile id that
        // repeats.
        if (v >= kPmtilesIdEnd - id) return PmtilesRead::kBadDirectory;
        e.tileId = id += v;
    }
    for (PmtilesEntry& e : *entries) {
        if (!ReadVarint(bytes, &at, &v)) return PmtilesRead::kBadVarint;
        // A run ends within the ids of zoom 31.
        if (v > UINT32_MAX || v > kPmtilesIdEnd - e.tileId) return PmtilesRead::kBadDirectory;
        e.runLength = static_cast<uint32_t>(v);
    }
    for (PmtilesEntry& e : *entries) {
        if (!ReadVarint(bytes, &at, &v)) return PmtilesRead::kBadVarint;
        // Tested before the narrowing cast, which would turn 2^32 + 5 into a length of 5.
        if (v > UINT32_MAX) return PmtilesRead::kBadDirectory;
        e.length = static_cast<uint32_t>(v);
    }
    // Must go in order, since a stored 0 builds on the offset already worked out for the entry
    // before.
    for (size_t i = 0; i < entries->size(); ++i) {
        if (!ReadVarint(bytes, &at, &v)) return PmtilesRead::kBadVarint;
        PmtilesEntry& e = (*entries)[i];
        if (v != 0) {
            e.offset = v - 1;
        } else {
            // 0: right after the blob before, which the first entry has not.
            if (i == 0) return PmtilesRead::kBadDirectory;
            const PmtilesEntry& before = (*entries)[i - 1];
            if (before.offset > UINT64_MAX - before.length) return PmtilesRead::kBadDirectory;
            e.offset = before.offset + before.length;
        }
    }
    return PmtilesRead::kOk;
}

PmtilesRead ReadPmtilesArchive(uint64_t fileSize, const PmtilesReadAt& readAt, PmtilesArchive* archive) {
    archive->tiles.clear();
    PmtilesHeader& h = archive->header;
    // Back to the defaults, so that an early refusal does not leave an earlier archive's values
    // for the message.
    h = PmtilesHeader();
    std::string head;
    if (fileSize < kPmtilesHeaderSize) return PmtilesRead::kNotPmtiles;
    if (!readAt(0, kPmtilesHeaderSize, &head) || head.size() != kPmtilesHeaderSize) return PmtilesRead::kReadFailed;
    const PmtilesRead decoded = DecodeHeader(head, &h);
    if (decoded != PmtilesRead::kOk) return decoded;
    if (h.internalCompression != kPmtilesNone && h.internalCompression != kPmtilesGzip) return PmtilesRead::kCompressed;
    if (h.tileCompression > 1) return PmtilesRead::kTileCompression;
    if (TileFormatOfPmtilesType(h.tileType) == TileFormat::kOther) return PmtilesRead::kNotPng;
    // The walk's sums rely on this test. The metadata section is not part of it: whoever reads the
    // metadata must check its range, as ReadHeld in the sink does.
    if (!Within(h.rootOffset, h.rootLength, fileSize) || !Within(h.leavesOffset, h.leavesLength, fileSize) ||
        !Within(h.dataOffset, h.dataLength, fileSize))
        return PmtilesRead::kBeyondFile;
    DirectoryWalk walk(readAt, archive);
    const PmtilesRead walked = walk.Walk(h.rootOffset, h.rootLength, 0);
    // A walk that fails midway has already added tiles; they go, so a caller never sees part of an
    // archive. The header stays for PmtilesReadText.
    if (walked != PmtilesRead::kOk) archive->tiles.clear();
    return walked;
}
