// The pieces of a PMTiles v3 archive, as pure functions: tile ids on the
// Hilbert curves, varints, directories (root and leaves) and the 127-byte
// header, written and read back. Every integer is little-endian. Directories
// and metadata are written gzip-compressed (InternalCompression 2), as other
// writers do and as some readers require; archives with gzip directories and
// with uncompressed ones (InternalCompression 1, "none") are read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The id of tile z/x/y: the tiles of every zoom below z, (4^z - 1) / 3, plus
// the tile's position on the Hilbert curve of zoom z. 0/0/0 is 0; zoom 1
// runs 1 (0,0), 2 (0,1), 3 (1,1), 4 (1,0). x and y lie in 0 .. 2^z - 1,
// z in 0 .. 31.
uint64_t PmtilesTileId(int z, uint32_t x, uint32_t y);

// One past the last id of zoom 31, the deepest zoom the format has.
constexpr uint64_t kPmtilesIdEnd = 0x5555555555555555ull;

// The zoom of a tile id below kPmtilesIdEnd.
int PmtilesTileZoom(uint64_t id);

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

// True when every entry has a run and a length, and each id comes after the
// run before it: what the tile entries of an archive must be, for a reader
// finds a tile by searching them. The writer checks what it is about to
// write with this, and writes nothing that fails it.
bool PmtilesEntriesInOrder(const std::vector<PmtilesEntry>& entries);

// The internal compressions this program writes and reads.
constexpr uint8_t kPmtilesNone = 1;
constexpr uint8_t kPmtilesGzip = 2;

// A directory or the metadata as stored under compression (kPmtilesNone or
// kPmtilesGzip): gzip at our compressor's default level.
std::string PmtilesCompress(const std::string& bytes, uint8_t compression);

// The largest root directory: header and root lie within the first 16 KiB.
constexpr size_t kPmtilesMaxRoot = 16384 - 127;

// The root directory of entries, with leaf directories when one directory
// does not fit in maxRoot bytes: then the entries are cut into leaves of
// 4096 entries or more (a fifth more each time the root of their pointers
// is still too large), one level deep, stored one after the other in
// *leaves in id order. Each directory is stored under compression, and the
// sizes (maxRoot, the pointers' lengths and offsets) are those stored.
void BuildDirectories(const std::vector<PmtilesEntry>& entries, size_t maxRoot, std::string* root, std::string* leaves,
                      uint8_t compression = kPmtilesNone);

struct PmtilesHeader {
    uint8_t version = 3;
    uint64_t rootOffset = 0, rootLength = 0;
    uint64_t metadataOffset = 0, metadataLength = 0;
    uint64_t leavesOffset = 0, leavesLength = 0;
    uint64_t dataOffset = 0, dataLength = 0;
    uint64_t addressedTiles = 0, tileEntries = 0, tileContents = 0;
    bool clustered = true;
    uint8_t internalCompression = kPmtilesNone;
    uint8_t tileCompression = 1;      // none: PNG is compressed in itself
    uint8_t tileType = 2;             // PNG
    uint8_t minZoom = 0, maxZoom = 0;
    double minLon = 0, minLat = 0, maxLon = 0, maxLat = 0;  // degrees
    uint8_t centerZoom = 0;
    double centerLon = 0, centerLat = 0;
};

constexpr size_t kPmtilesHeaderSize = 127;

// The 127 bytes: "PMTiles", the version, the fields in order; positions as
// degrees times 10,000,000 in signed 32 bits, longitude first.
std::string EncodeHeader(const PmtilesHeader& header);

// Reading an archive back. The file is outside input: every count, offset
// and length is checked before it is used, so that a hostile or truncated
// archive gets one of these results, never a crash, an endless loop or an
// allocation beyond the caps below.
enum class PmtilesRead {
    kOk,
    kNotPmtiles,       // shorter than a header, or no "PMTiles" at its start
    kVersion,          // a version other than 3
    kCompressed,       // directories stored other than "none" or gzip (brotli, zstd, unknown)
    kTileCompression,  // tiles compressed as a whole (other than "none" or unknown)
    kNotPng,           // a tile type other than PNG
    kBeyondFile,       // a section, directory or tile reaching past the file or its section
    kBadVarint,        // a varint running off its directory's end, or over 64 bits
    kBadDirectory,     // more entries claimed than the bytes hold, an id, length or offset out of range
    kTooLarge,         // a directory over kPmtilesMaxDirectory bytes (stored, or once inflated), or over
                       // kPmtilesMaxEntries in all
    kBadGzip,          // a gzip directory that does not inflate (or whose check values do not match)
    kOutOfOrder,       // a tile id not after the run before it (one that goes down included), or a leaf
                       // pointer that does not, or a leaf's tile before its pointer's id
    kTooDeep,          // leaves within leaves deeper than kPmtilesMaxDepth
    kLeafLoop,         // leaves read adding up past their section: one read again
    kReadFailed,       // the file could not be read
};

// The result as words for a message ("its directories are gzip-compressed"),
// naming the header's values where they say more.
std::string PmtilesReadText(PmtilesRead result, const PmtilesHeader& header);

constexpr size_t kPmtilesMaxDirectory = 16u << 20;  // bytes of one directory, stored or inflated
constexpr size_t kPmtilesMaxEntries = 32u << 20;    // tile entries of an archive
constexpr int kPmtilesMaxDepth = 4;                 // the root and three levels of leaves

// The header's fields from its 127 bytes (bytes may be longer); the magic
// and the version are checked, the rest is left to ReadPmtilesArchive.
PmtilesRead DecodeHeader(const std::string& bytes, PmtilesHeader* header);

// A directory or the metadata as stored under compression, back as it was;
// at most maxSize bytes are produced (kTooLarge beyond: a gzip bomb costs no
// more than that). kCompressed for a compression other than none and gzip.
PmtilesRead PmtilesDecompress(const std::string& stored, uint8_t compression, size_t maxSize, std::string* out);

// The entries of a directory as EncodeDirectory stores them; offsets as
// stored (from the start of their section).
PmtilesRead DecodeDirectory(const std::string& bytes, std::vector<PmtilesEntry>* entries);

// Reads length bytes at offset of the file into *out; false when it cannot.
using PmtilesReadAt = std::function<bool(uint64_t offset, size_t length, std::string* out)>;

struct PmtilesArchive {
    PmtilesHeader header;
    // Every tile entry of the root and its leaves, in ascending id order with
    // no runs overlapping; offsets from the start of the file, each blob
    // within the tile data section.
    std::vector<PmtilesEntry> tiles;
};

// The header and every tile entry of the archive of fileSize bytes that
// readAt reads; only archives of PNG tiles with directories uncompressed or
// gzip-compressed. The caps apply to each directory as inflated.
PmtilesRead ReadPmtilesArchive(uint64_t fileSize, const PmtilesReadAt& readAt, PmtilesArchive* archive);
