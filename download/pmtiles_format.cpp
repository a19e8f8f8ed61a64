#include "download/pmtiles_format.h"

#include <cmath>
#include <utility>

namespace {

// The leaves begin at this many entries each and grow by a fifth until the
// root of their pointers fits.
constexpr size_t kFirstLeafEntries = 4096;

void AppendLittle(uint64_t value, int bytes, std::string* out) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void AppendPosition(double degrees, std::string* out) {
    const int32_t fixed = static_cast<int32_t>(std::lround(degrees * 10000000.0));
    AppendLittle(static_cast<uint32_t>(fixed), 4, out);
}

}  // namespace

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
                px = n - 1 - px;
                py = n - 1 - py;
            }
            std::swap(px, py);
        }
    }
    return before + d;
}

void AppendVarint(uint64_t value, std::string* out) {
    while (value >= 0x80) {
        out->push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<char>(value));
}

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
        const bool follows = i > 0 && entries[i].offset == entries[i - 1].offset + entries[i - 1].length;
        AppendVarint(follows ? 0 : entries[i].offset + 1, &out);
    }
    return out;
}

void BuildDirectories(const std::vector<PmtilesEntry>& entries, size_t maxRoot, std::string* root, std::string* leaves) {
    leaves->clear();
    *root = EncodeDirectory(entries);
    if (root->size() <= maxRoot) return;
    for (size_t perLeaf = kFirstLeafEntries;; perLeaf += perLeaf / 5) {
        leaves->clear();
        std::vector<PmtilesEntry> pointers;
        for (size_t start = 0; start < entries.size(); start += perLeaf) {
            const size_t end = std::min(entries.size(), start + perLeaf);
            const std::string leaf =
                EncodeDirectory(std::vector<PmtilesEntry>(entries.begin() + static_cast<long>(start),
                                                          entries.begin() + static_cast<long>(end)));
            PmtilesEntry pointer;
            pointer.tileId = entries[start].tileId;
            pointer.offset = leaves->size();
            pointer.length = static_cast<uint32_t>(leaf.size());
            pointer.runLength = 0;
            pointers.push_back(pointer);
            *leaves += leaf;
        }
        *root = EncodeDirectory(pointers);
        if (root->size() <= maxRoot || pointers.size() == 1) return;
    }
}

std::string EncodeHeader(const PmtilesHeader& h) {
    std::string out = "PMTiles";
    out.push_back(3);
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
