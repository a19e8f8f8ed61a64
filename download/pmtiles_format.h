// The pieces of a PMTiles v3 archive, as pure functions: tile ids on the
// Hilbert curves, varints, directories (root and leaves) and the 127-byte
// header. Every integer is little-endian; directories and metadata are
// stored without internal compression (InternalCompression 1, "none").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The id of tile z/x/y: the tiles of every zoom below z, (4^z - 1) / 3, plus
// the tile's position on the Hilbert curve of zoom z. 0/0/0 is 0; zoom 1
// runs 1 (0,0), 2 (0,1), 3 (1,1), 4 (1,0). x and y lie in 0 .. 2^z - 1,
// z in 0 .. 31.
uint64_t PmtilesTileId(int z, uint32_t x, uint32_t y);

// value as a little-endian base-128 varint (7 bits a byte, the high bit set
// on every byte but the last), appended to out.
void AppendVarint(uint64_t value, std::string* out);

struct PmtilesEntry {
    uint64_t tileId = 0;
    uint64_t offset = 0;     // from the start of the tile data (or of the leaf directories)
    uint32_t length = 0;     // above 0
    uint32_t runLength = 0;  // tiles tileId .. tileId + runLength - 1 share the blob; 0: a leaf directory
};

// A directory as stored: the entry count, then every id as the difference to
// the one before, every run length, every length, and every offset as 0
// when it follows the previous entry's blob directly, else offset + 1.
// entries are in ascending id order and not empty.
std::string EncodeDirectory(const std::vector<PmtilesEntry>& entries);

// The largest root directory: header and root lie within the first 16 KiB.
constexpr size_t kPmtilesMaxRoot = 16384 - 127;

// The root directory of entries, with leaf directories when one directory
// does not fit in maxRoot bytes: then the entries are cut into leaves of
// 4096 entries or more (a fifth more each time the root of their pointers
// is still too large), one level deep, stored one after the other in
// *leaves in id order.
void BuildDirectories(const std::vector<PmtilesEntry>& entries, size_t maxRoot, std::string* root, std::string* leaves);

struct PmtilesHeader {
    uint64_t rootOffset = 0, rootLength = 0;
    uint64_t metadataOffset = 0, metadataLength = 0;
    uint64_t leavesOffset = 0, leavesLength = 0;
    uint64_t dataOffset = 0, dataLength = 0;
    uint64_t addressedTiles = 0, tileEntries = 0, tileContents = 0;
    bool clustered = true;
    uint8_t internalCompression = 1;  // none
    uint8_t tileCompression = 1;      // none: PNG is compressed in itself
    uint8_t tileType = 2;             // PNG
    uint8_t minZoom = 0, maxZoom = 0;
    double minLon = 0, minLat = 0, maxLon = 0, maxLat = 0;  // degrees
    uint8_t centerZoom = 0;
    double centerLon = 0, centerLat = 0;
};

constexpr size_t kPmtilesHeaderSize = 127;

// The 127 bytes: "PMTiles", version 3, the fields in order; positions as
// degrees times 10,000,000 in signed 32 bits, longitude first.
std::string EncodeHeader(const PmtilesHeader& header);
