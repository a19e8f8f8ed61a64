// The PMTiles v3 pieces: tile ids against the format's own table, varints
// and directories byte by byte, leaves when the root would be too large, and
// the header's fields at their offsets. Then the reader: archives of our
// writer and of another layout read back, hostile and truncated ones refused
// with their own result, and random damage that never gets past the checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "download/pmtiles_format.h"
#include "download/pmtiles_sink.h"
#include "platform/file.h"
#include "tests/support/paths.h"

namespace {

std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A little-endian varint from text at *at, for reading back what we wrote.
uint64_t ReadVarint(const std::string& text, size_t* at) {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(text.at((*at)++));
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return value;
    }
}

// The entries of an encoded directory, decoded as the format says.
std::vector<PmtilesEntry> Decode(const std::string& text) {
    size_t at = 0;
    std::vector<PmtilesEntry> entries(ReadVarint(text, &at));
    uint64_t id = 0;
    for (auto& e : entries) e.tileId = id += ReadVarint(text, &at);
    for (auto& e : entries) e.runLength = static_cast<uint32_t>(ReadVarint(text, &at));
    for (auto& e : entries) e.length = static_cast<uint32_t>(ReadVarint(text, &at));
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint64_t v = ReadVarint(text, &at);
        entries[i].offset = v == 0 && i > 0 ? entries[i - 1].offset + entries[i - 1].length : v - 1;
    }
    EXPECT_EQ(at, text.size());
    return entries;
}

uint64_t Little(const std::string& text, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(text[at + i])) << (8 * i);
    return v;
}

}  // namespace

TEST(PmtilesFormat, TileIdsFollowTheHilbertCurvesZoomAfterZoom) {
    const struct {
        int z;
        uint32_t x, y;
        uint64_t id;
    } cases[] = {
        // The format's own table.
        {0, 0, 0, 0}, {1, 0, 0, 1}, {1, 0, 1, 2}, {1, 1, 1, 3}, {1, 1, 0, 4}, {2, 0, 0, 5},
        {12, 3423, 1763, 19078479},
        // Zoom 2 along its curve, and the last tile of a zoom just before the next zoom's first.
        {2, 1, 0, 6}, {2, 1, 1, 7}, {2, 0, 1, 8}, {2, 0, 2, 9}, {2, 0, 3, 10}, {2, 1, 3, 11}, {2, 3, 0, 20},
        {3, 0, 0, 21}, {3, 7, 0, 84}, {18, 0, 0, 22906492245}, {18, 262143, 0, 22906492245 + 68719476736 - 1},
    };
    for (const auto& c : cases) EXPECT_EQ(PmtilesTileId(c.z, c.x, c.y), c.id) << c.z << "/" << c.x << "/" << c.y;
    // Every tile of zoom 4 gets its own id within the zoom's range.
    std::vector<bool> seen(256, false);
    for (uint32_t x = 0; x < 16; ++x)
        for (uint32_t y = 0; y < 16; ++y) {
            const uint64_t id = PmtilesTileId(4, x, y) - 85;
            ASSERT_LT(id, 256u);
            EXPECT_FALSE(seen[id]) << x << "/" << y;
            seen[id] = true;
        }
}

TEST(PmtilesFormat, VarintsAreSevenBitsAByteLowFirst) {
    const struct {
        uint64_t value;
        std::string bytes;
    } cases[] = {
        {0, Bytes({0x00})},
        {1, Bytes({0x01})},
        {127, Bytes({0x7F})},
        {128, Bytes({0x80, 0x01})},
        {300, Bytes({0xAC, 0x02})},
        {16383, Bytes({0xFF, 0x7F})},
        {16384, Bytes({0x80, 0x80, 0x01})},
        {UINT64_MAX, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        AppendVarint(c.value, &out);
        EXPECT_EQ(out, "x" + c.bytes) << c.value;
    }
}

TEST(PmtilesFormat, ADirectoryIsColumnsOfDeltasRunsLengthsAndOffsets) {
    // Tile 5 (one tile), 6 and 7 (a run of two sharing a blob that follows it),
    // 42 pointing back at the first blob (a duplicate).
    const std::vector<PmtilesEntry> entries = {
        {5, 0, 300, 1},
        {6, 300, 20, 2},
        {42, 0, 300, 1},
    };
    const std::string text = EncodeDirectory(entries);
    EXPECT_EQ(text, Bytes({3,                    // entries
                           5, 1, 36,             // ids as deltas
                           1, 2, 1,              // run lengths
                           0xAC, 0x02, 20, 0xAC, 0x02,  // lengths
                           1, 0, 1}));           // offsets: +1, follows, +1
    const std::vector<PmtilesEntry> back = Decode(text);
    ASSERT_EQ(back.size(), entries.size());
    for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].tileId, entries[i].tileId) << i;
        EXPECT_EQ(back[i].offset, entries[i].offset) << i;
        EXPECT_EQ(back[i].length, entries[i].length) << i;
        EXPECT_EQ(back[i].runLength, entries[i].runLength) << i;
    }
}

TEST(PmtilesFormat, ARootThatWouldNotFitPointsToLeaves) {
    // 10,000 contiguous tiles of distinct blobs.
    std::vector<PmtilesEntry> entries;
    for (uint64_t i = 0; i < 10000; ++i) entries.push_back({100 + i * 3, i * 1000, 1000, 1});
    std::string root, leaves;
    BuildDirectories(entries, kPmtilesMaxRoot, &root, &leaves);
    ASSERT_GT(EncodeDirectory(entries).size(), kPmtilesMaxRoot);
    EXPECT_LE(root.size(), kPmtilesMaxRoot);
    const std::vector<PmtilesEntry> pointers = Decode(root);
    ASSERT_EQ(pointers.size(), 3u);  // leaves of 4096, 4096 and 1808 entries
    std::vector<PmtilesEntry> all;
    for (const PmtilesEntry& p : pointers) {
        EXPECT_EQ(p.runLength, 0u);
        const std::vector<PmtilesEntry> leaf = Decode(leaves.substr(p.offset, p.length));
        ASSERT_FALSE(leaf.empty());
        EXPECT_EQ(leaf.front().tileId, p.tileId);
        all.insert(all.end(), leaf.begin(), leaf.end());
    }
    EXPECT_EQ(pointers.back().offset + pointers.back().length, leaves.size());
    ASSERT_EQ(all.size(), entries.size());
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].tileId, entries[i].tileId) << i;
    // A smaller root asks for bigger leaves, never for a root over its size.
    BuildDirectories(entries, 12, &root, &leaves);
    EXPECT_LE(root.size(), 12u);
    EXPECT_GE(Decode(root).size(), 1u);
    // What fits stays in the root alone.
    entries.resize(100);
    BuildDirectories(entries, kPmtilesMaxRoot, &root, &leaves);
    EXPECT_EQ(root, EncodeDirectory(entries));
    EXPECT_TRUE(leaves.empty());
}

// What the writer checks its tile entries with before it writes them.
TEST(PmtilesFormat, TheWritersOrderCheckRefusesEntriesOutOfOrder) {
    const struct {
        const char* what;
        std::vector<PmtilesEntry> entries;
        bool inOrder;
    } cases[] = {
        {"none", {}, true},
        {"ascending, runs touching", {{0, 0, 3, 1}, {1, 3, 2, 4}, {5, 0, 3, 1}, {90, 5, 1, 1}}, true},
        {"the last id of zoom 31", {{kPmtilesIdEnd - 1, 0, 3, 1}}, true},
        {"descending", {{6, 0, 3, 1}, {5, 3, 3, 1}}, false},
        {"one out of place among many", {{1, 0, 3, 1}, {2, 0, 3, 1}, {9, 0, 3, 1}, {4, 0, 3, 1}, {10, 0, 3, 1}}, false},
        {"the same id twice", {{5, 0, 3, 1}, {5, 3, 3, 1}}, false},
        {"a run reaching into the next", {{5, 0, 3, 3}, {7, 3, 3, 1}}, false},
        {"a run past zoom 31", {{kPmtilesIdEnd - 1, 0, 3, 2}}, false},
        {"no run (a leaf pointer)", {{5, 0, 3, 0}}, false},
        {"an empty blob", {{5, 0, 0, 1}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(PmtilesEntriesInOrder(c.entries), c.inOrder) << c.what;
}

TEST(PmtilesFormat, TheHeaderHasEveryFieldAtItsOffset) {
    PmtilesHeader h;
    h.rootOffset = 127;
    h.rootLength = 0x1234;
    h.metadataOffset = 0x1300;
    h.metadataLength = 50;
    h.leavesOffset = 0x1400;
    h.leavesLength = 7;
    h.dataOffset = 0x1500;
    h.dataLength = 0x123456789A;
    h.addressedTiles = 1000;
    h.tileEntries = 900;
    h.tileContents = 800;
    h.minZoom = 2;
    h.maxZoom = 14;
    h.minLon = -30;
    h.minLat = -25.5;
    h.maxLon = 33.25;
    h.maxLat = 35;
    h.centerZoom = 3;
    h.centerLon = 1.5;
    h.centerLat = -0.0000001;
    const std::string b = EncodeHeader(h);
    ASSERT_EQ(b.size(), kPmtilesHeaderSize);
    EXPECT_EQ(b.substr(0, 7), "PMTiles");
    EXPECT_EQ(b[7], 3);
    const std::pair<size_t, uint64_t> words[] = {{8, 127},    {16, 0x1234}, {24, 0x1300},        {32, 50},
                                                 {40, 0x1400}, {48, 7},      {56, 0x1500},        {64, 0x123456789A},
                                                 {72, 1000},   {80, 900},    {88, 800}};
    for (const auto& w : words) EXPECT_EQ(Little(b, w.first, 8), w.second) << w.first;
    EXPECT_EQ(Bytes({1, 1, 1, 2, 2, 14}), b.substr(96, 6));  // clustered, none, none, PNG, zooms
    const std::pair<size_t, int32_t> positions[] = {{102, -300000000}, {106, -255000000}, {110, 332500000},
                                                    {114, 350000000},  {119, 15000000},   {123, -1}};
    for (const auto& p : positions)
        EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(Little(b, p.first, 4))), p.second) << p.first;
    EXPECT_EQ(b[118], 3);
}

// Results printed as their number and words when a case fails.
void PrintTo(PmtilesRead result, std::ostream* os) {
    *os << static_cast<int>(result) << " (" << PmtilesReadText(result, PmtilesHeader()) << ")";
}

namespace {

// A reader over bytes in memory, as the sink's is over the file.
PmtilesRead ReadFrom(const std::string& file, PmtilesArchive* archive, uint64_t* largest = nullptr) {
    return ReadPmtilesArchive(
        file.size(),
        [&](uint64_t offset, size_t length, std::string* out) {
            if (largest != nullptr) *largest = std::max<uint64_t>(*largest, length);
            if (offset > file.size() || length > file.size() - offset) return false;
            *out = file.substr(static_cast<size_t>(offset), length);
            return true;
        },
        archive);
}

// The blob of tile id in a read archive, or "(none)".
std::string BlobOf(const std::string& file, const PmtilesArchive& archive, uint64_t id) {
    const auto it = std::upper_bound(archive.tiles.begin(), archive.tiles.end(), id,
                                     [](uint64_t v, const PmtilesEntry& e) { return v < e.tileId; });
    if (it == archive.tiles.begin()) return "(none)";
    const PmtilesEntry& e = *(it - 1);
    if (id - e.tileId >= e.runLength) return "(none)";
    return file.substr(static_cast<size_t>(e.offset), e.length);
}

// A gzip member as it inflates (by our reader), or "(not gzip)".
std::string Inflated(const std::string& member) {
    std::string out;
    return PmtilesDecompress(member, kPmtilesGzip, 1u << 24, &out) == PmtilesRead::kOk ? out : "(not gzip)";
}

// An archive of PNG tiles with directories stored under compression (root
// and leaves as given, already stored so) around root, leaves and data, laid
// out header, root, leaves, data.
std::string Archive(const std::string& root, const std::string& leaves, const std::string& data,
                    uint8_t compression = kPmtilesNone) {
    PmtilesHeader h;
    h.internalCompression = compression;
    h.rootOffset = kPmtilesHeaderSize;
    h.rootLength = root.size();
    h.metadataOffset = h.rootOffset + root.size();
    h.leavesOffset = h.metadataOffset;
    h.leavesLength = leaves.size();
    h.dataOffset = h.leavesOffset + leaves.size();
    h.dataLength = data.size();
    return EncodeHeader(h) + root + leaves + data;
}

std::string Patched(std::string file, size_t at, const std::string& bytes) { return file.replace(at, bytes.size(), bytes); }

std::string Word(uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

// The body our test stores for a tile of zoom 7: the western quarter one
// shared "sea" (runs along the curve), even columns their own bytes, odd
// columns one blob per column (shared, not neighbours on the curve).
std::string BodyOf(int x, int y) {
    if (x < 32) return "sea";
    if (x % 2 == 0) return "tile 7/" + std::to_string(x) + "/" + std::to_string(y);
    return "column " + std::to_string(x);
}

// Every tile of zoom 7 through the sink, written as a finished archive; its bytes.
std::string WrittenBySink(const std::string& folder) {
    const CString target = CString::FromUtf8(folder + "/w.pmtiles");
    ArchiveInfo info;
    info.minZoom = info.maxZoom = 7;
    std::string error;
    std::unique_ptr<TileSink> sink = OpenPmtilesSink(target, info, &error);
    EXPECT_NE(sink, nullptr) << error;
    if (sink == nullptr) return "";
    for (int x = 0; x < 128; ++x)
        for (int y = 0; y < 128; ++y) EXPECT_TRUE(sink->Store(TileRef{7, x, y}, BodyOf(x, y)));
    EXPECT_TRUE(sink->Finish(true, &error)) << error;
    std::ifstream in(folder + "/w.pmtiles", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What must hold of any archive the reader returns: entries in id order with
// runs that never overlap, each blob a slice within the data and the file.
void ExpectSound(const std::string& file, const PmtilesArchive& a, const std::string& what) {
    uint64_t next = 0;
    for (const PmtilesEntry& e : a.tiles) {
        ASSERT_GE(e.tileId, next) << what;
        ASSERT_GT(e.runLength, 0u) << what;
        ASSERT_GE(e.offset, a.header.dataOffset) << what;
        ASSERT_LE(e.offset + e.length, a.header.dataOffset + a.header.dataLength) << what;
        ASSERT_LE(e.offset + e.length, file.size()) << what;
        next = e.tileId + e.runLength;
    }
}

}  // namespace

TEST(PmtilesRead, AnArchiveOfOurWriterReadsBackTileForTile) {
    testpaths::TempDir dir;
    const std::string file = WrittenBySink(dir.path());
    PmtilesArchive archive;
    ASSERT_EQ(ReadFrom(file, &archive), PmtilesRead::kOk);
    ExpectSound(file, archive, "ours");
    const PmtilesHeader& h = archive.header;
    // In gzip the root of these 16,384 regular tiles fits alone (leaves in
    // gzip: GzipDirectoriesSplitByTheirStoredSize).
    EXPECT_EQ(h.leavesLength, 0u);
    EXPECT_EQ(h.addressedTiles, 128u * 128u);
    EXPECT_EQ(h.tileEntries, archive.tiles.size());
    EXPECT_EQ(h.tileContents, 1u + 48u * 128u + 48u);  // sea, the even columns' tiles, the odd columns
    EXPECT_EQ((std::vector<int>{h.minZoom, h.maxZoom, h.tileType, h.internalCompression}),
              (std::vector<int>{7, 7, 2, kPmtilesGzip}));
    // Root, metadata and every leaf are gzip members that inflate to what
    // they hold: entries, and the metadata's JSON.
    const std::vector<PmtilesEntry> rootEntries = Decode(Inflated(file.substr(h.rootOffset, h.rootLength)));
    EXPECT_EQ(rootEntries.size(), archive.tiles.size());
    const std::string metadata = Inflated(file.substr(h.metadataOffset, h.metadataLength));
    EXPECT_EQ(metadata.substr(0, 8), "{\"name\":") << metadata;
    EXPECT_NE(metadata.find("\"generator\":\"vexlor-cli\"}"), std::string::npos) << metadata;
    for (int x = 0; x < 128; ++x)
        for (int y = 0; y < 128; ++y)
            ASSERT_EQ(BlobOf(file, archive, PmtilesTileId(7, x, y)), BodyOf(x, y)) << x << "/" << y;
    // Runs and shared offsets are there to be read.
    const auto longest = std::max_element(archive.tiles.begin(), archive.tiles.end(),
                                          [](const PmtilesEntry& a, const PmtilesEntry& b) { return a.runLength < b.runLength; });
    EXPECT_GE(longest->runLength, 256u);
    std::map<uint64_t, int> users;
    for (const PmtilesEntry& e : archive.tiles) ++users[e.offset];
    EXPECT_EQ(users.size(), h.tileContents);
    EXPECT_EQ(BlobOf(file, archive, PmtilesTileId(6, 0, 0)), "(none)");
    EXPECT_EQ(BlobOf(file, archive, PmtilesTileId(8, 0, 0)), "(none)");
}

TEST(PmtilesRead, AnotherWritersLayoutReadsBackToo) {
    // Blobs out of id order (not clustered), one shared by tiles far apart, a
    // run, tile entries beside leaf pointers in the root, and a leaf of leaves.
    const std::string data = "AAAA" "BB" "CCCCCC";
    const std::vector<PmtilesEntry> deep = {{40, 4, 2, 1}, {41, 0, 4, 3}};              // B, then a run of A
    const std::string deepBytes = EncodeDirectory(deep);
    const std::vector<PmtilesEntry> middle = {{30, 6, 6, 1}, {40, 0, static_cast<uint32_t>(deepBytes.size()), 0}};
    const std::string middleBytes = EncodeDirectory(middle);
    // The leaves: the deep one first, the middle one after it.
    const std::string leaves = deepBytes + middleBytes;
    const std::vector<PmtilesEntry> root = {{2, 6, 6, 2},  // C for 2 and 3
                                            {30, deepBytes.size(), static_cast<uint32_t>(middleBytes.size()), 0},
                                            {100, 0, 4, 1}};  // A again
    const std::string file = Archive(EncodeDirectory(root), leaves, data);
    PmtilesArchive archive;
    ASSERT_EQ(ReadFrom(file, &archive), PmtilesRead::kOk);
    ExpectSound(file, archive, "other");
    const std::map<uint64_t, std::string> expected = {{2, "CCCCCC"}, {3, "CCCCCC"}, {30, "CCCCCC"}, {40, "BB"},
                                                      {41, "AAAA"},  {42, "AAAA"},  {43, "AAAA"},   {100, "AAAA"},
                                                      {0, "(none)"}, {4, "(none)"}, {44, "(none)"}, {101, "(none)"}};
    for (const auto& e : expected) EXPECT_EQ(BlobOf(file, archive, e.first), e.second) << e.first;
    EXPECT_EQ(archive.tiles.size(), 5u);
}

TEST(PmtilesRead, GzipDirectoriesOfAnotherLayoutReadBackToo) {
    // Another writer's layout, each directory gzip-compressed: the pointers
    // give the leaves' stored sizes and places.
    const std::string data = "AAAA" "BB" "CCCCCC";
    const std::string deep = PmtilesCompress(EncodeDirectory({{40, 4, 2, 1}, {41, 0, 4, 3}}), kPmtilesGzip);
    const std::string middle = PmtilesCompress(
        EncodeDirectory({{30, 6, 6, 1}, {40, 0, static_cast<uint32_t>(deep.size()), 0}}), kPmtilesGzip);
    const std::string root = PmtilesCompress(
        EncodeDirectory({{2, 6, 6, 2}, {30, deep.size(), static_cast<uint32_t>(middle.size()), 0}, {100, 0, 4, 1}}),
        kPmtilesGzip);
    ASSERT_EQ(root.substr(0, 2), "\x1F\x8B");
    const std::string file = Archive(root, deep + middle, data, kPmtilesGzip);
    PmtilesArchive archive;
    ASSERT_EQ(ReadFrom(file, &archive), PmtilesRead::kOk);
    ExpectSound(file, archive, "gzip");
    const std::map<uint64_t, std::string> expected = {{2, "CCCCCC"}, {3, "CCCCCC"}, {30, "CCCCCC"}, {40, "BB"},
                                                      {41, "AAAA"},  {43, "AAAA"},  {100, "AAAA"},  {44, "(none)"}};
    for (const auto& e : expected) EXPECT_EQ(BlobOf(file, archive, e.first), e.second) << e.first;
    EXPECT_EQ(archive.tiles.size(), 5u);
}

TEST(PmtilesFormat, GzipDirectoriesSplitByTheirStoredSize) {
    // 40,000 tiles of lengths that vary as tiles' do: even in gzip their
    // root would be over 16 kB. Each pointer gives a leaf's stored size.
    std::vector<PmtilesEntry> entries;
    uint64_t offset = 0;
    for (uint64_t i = 0; i < 40000; ++i) {
        const uint32_t length = 200 + static_cast<uint32_t>((i * 7919) % 9973);
        entries.push_back({100 + i, offset, length, 1});
        offset += length;
    }
    ASSERT_GT(PmtilesCompress(EncodeDirectory(entries), kPmtilesGzip).size(), kPmtilesMaxRoot);
    std::string root, leaves;
    BuildDirectories(entries, kPmtilesMaxRoot, &root, &leaves, kPmtilesGzip);
    EXPECT_LE(root.size(), kPmtilesMaxRoot);
    const std::vector<PmtilesEntry> pointers = Decode(Inflated(root));
    ASSERT_FALSE(pointers.empty());
    std::vector<PmtilesEntry> all;
    for (const PmtilesEntry& p : pointers) {
        const std::vector<PmtilesEntry> leaf = Decode(Inflated(leaves.substr(p.offset, p.length)));
        all.insert(all.end(), leaf.begin(), leaf.end());
    }
    EXPECT_EQ(pointers.back().offset + pointers.back().length, leaves.size());
    ASSERT_EQ(all.size(), entries.size());
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].tileId, entries[i].tileId) << i;
    // What fits in gzip stays in the root alone, though it would not fit
    // uncompressed.
    entries.resize(5000);
    ASSERT_GT(EncodeDirectory(entries).size(), kPmtilesMaxRoot);
    BuildDirectories(entries, kPmtilesMaxRoot, &root, &leaves, kPmtilesGzip);
    EXPECT_TRUE(leaves.empty());
    EXPECT_EQ(Decode(Inflated(root)).size(), 5000u);
}

TEST(PmtilesRead, HostileAndTruncatedArchivesGetTheirOwnResult) {
    const std::string data = "PNGPNG";
    const std::string good = Archive(EncodeDirectory({{5, 0, 3, 1}, {6, 3, 3, 2}}), "", data);
    PmtilesArchive archive;
    ASSERT_EQ(ReadFrom(good, &archive), PmtilesRead::kOk);
    ASSERT_EQ(archive.tiles.size(), 2u);
    // A leaf whose one entry points back at itself (5 bytes at 0); leaves of
    // 5 bytes each pointing at the next, the last at a tile.
    const std::string selfLeaf = EncodeDirectory({{5, 0, 5, 0}});
    const auto chain = [&](int leaves) {
        std::string out;
        for (int i = 0; i + 1 < leaves; ++i) out += EncodeDirectory({{5, static_cast<uint64_t>(5 * (i + 1)), 5, 0}});
        return Archive(EncodeDirectory({{5, 0, 5, 0}}), out + EncodeDirectory({{5, 0, 3, 1}}), data);
    };
    const std::string leafAt5 = EncodeDirectory({{5, 0, 3, 1}});
    const std::string multiByteLast = EncodeDirectory({{5, 0, 300, 1}, {6, 300, 3, 2}});
    const std::string gzRoot = PmtilesCompress(EncodeDirectory({{5, 0, 3, 1}, {6, 3, 3, 2}}), kPmtilesGzip);
    // A directory of one entry followed by zeros, just over the cap once
    // inflated; some 16 kB stored.
    std::string bombed = EncodeDirectory({{5, 0, 3, 1}});
    bombed.resize(kPmtilesMaxDirectory + 1);
    const std::string bomb = PmtilesCompress(bombed, kPmtilesGzip);
    const std::string root2To60 = Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10});  // 2^60
    const struct {
        const char* what;
        std::string file;
        PmtilesRead result;
    } cases[] = {
        {"empty", "", PmtilesRead::kNotPmtiles},
        {"shorter than a header", good.substr(0, 126), PmtilesRead::kNotPmtiles},
        {"bad magic", Patched(good, 0, "PMTilez"), PmtilesRead::kNotPmtiles},
        {"version 2", Patched(good, 7, Bytes({2})), PmtilesRead::kVersion},
        {"directories said to be gzip that are not", Patched(good, 97, Bytes({2})), PmtilesRead::kBadGzip},
        {"a gzip root cut short", Archive(gzRoot.substr(0, gzRoot.size() - 3), "", data, kPmtilesGzip),
         PmtilesRead::kBadGzip},
        {"a gzip root inflating past the cap", Archive(bomb, "", data, kPmtilesGzip), PmtilesRead::kTooLarge},
        {"a gzip leaf inflating past the cap",
         Archive(PmtilesCompress(EncodeDirectory({{5, 0, static_cast<uint32_t>(bomb.size()), 0}}), kPmtilesGzip), bomb,
                 data, kPmtilesGzip),
         PmtilesRead::kTooLarge},
        {"brotli directories", Patched(good, 97, Bytes({3})), PmtilesRead::kCompressed},
        {"unknown directory compression", Patched(good, 97, Bytes({0})), PmtilesRead::kCompressed},
        {"gzip tiles", Patched(good, 98, Bytes({2})), PmtilesRead::kTileCompression},
        {"vector tiles", Patched(good, 99, Bytes({1})), PmtilesRead::kNotPng},
        {"cut in its data", good.substr(0, good.size() - 1), PmtilesRead::kBeyondFile},
        {"root beyond the file", Patched(good, 8, Word(good.size())), PmtilesRead::kBeyondFile},
        {"root length wrapping around", Patched(good, 16, Word(UINT64_MAX)), PmtilesRead::kBeyondFile},
        {"data beyond the file", Patched(good, 64, Word(1u << 20)), PmtilesRead::kBeyondFile},
        {"leaves beyond the file", Patched(good, 48, Word(7)), PmtilesRead::kBeyondFile},
        {"a tile beyond the data", Archive(EncodeDirectory({{5, 4, 3, 1}}), "", data), PmtilesRead::kBeyondFile},
        {"a leaf beyond the leaves", Archive(EncodeDirectory({{5, 1, 3, 0}}), "abc", data), PmtilesRead::kBeyondFile},
        {"an empty root", Archive("", "", data), PmtilesRead::kBadVarint},
        {"a varint that never ends", Archive(std::string(40, '\xFF'), "", data), PmtilesRead::kBadVarint},
        {"a varint over 64 bits", Archive(Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0}), "", data),
         PmtilesRead::kBadVarint},
        {"a directory cut in its last varint", Archive(multiByteLast.substr(0, multiByteLast.size() - 1), "", data),
         PmtilesRead::kBadVarint},
        {"a directory cut short of its entries", Archive(multiByteLast.substr(0, 8), "", data),
         PmtilesRead::kBadDirectory},
        {"a directory claiming 2^60 entries", Archive(root2To60 + std::string(64, '\x01'), "", data),
         PmtilesRead::kBadDirectory},
        {"a first offset of 0 (after nothing)", Archive(Bytes({1, 5, 1, 3, 0}), "", data), PmtilesRead::kBadDirectory},
        {"an id beyond zoom 31", Archive(EncodeDirectory({{kPmtilesIdEnd, 0, 3, 1}}), "", data),
         PmtilesRead::kBadDirectory},
        {"a run beyond zoom 31", Archive(EncodeDirectory({{kPmtilesIdEnd - 5, 0, 3, 6}}), "", data),
         PmtilesRead::kBadDirectory},
        {"a length over 32 bits", Archive(Bytes({1, 5, 1, 0x80, 0x80, 0x80, 0x80, 0x10, 1}), "", data),
         PmtilesRead::kBadDirectory},
        {"runs that overlap", Archive(EncodeDirectory({{5, 0, 3, 3}, {6, 3, 3, 1}}), "", data), PmtilesRead::kOutOfOrder},
        {"ids going back", Archive(EncodeDirectory({{5, 0, 3, 1}, {5, 3, 3, 1}}), "", data), PmtilesRead::kOutOfOrder},
        // As a writer encodes entries it did not sort: the delta wraps.
        {"an id going down", Archive(EncodeDirectory({{6, 0, 3, 1}, {5, 3, 3, 1}}), "", data), PmtilesRead::kOutOfOrder},
        {"a leaf holding ids before its pointer's", Archive(EncodeDirectory({{20, 0, 5, 0}}), leafAt5, data),
         PmtilesRead::kOutOfOrder},
        {"a leaf pointer within the run before it", Archive(EncodeDirectory({{5, 0, 3, 3}, {6, 0, 5, 0}}),
                                                             EncodeDirectory({{8, 3, 3, 1}}), data),
         PmtilesRead::kOutOfOrder},
        {"a leaf pointing to itself", Archive(EncodeDirectory({{5, 0, 5, 0}}), selfLeaf, data), PmtilesRead::kLeafLoop},
        {"leaves three deep", chain(3), PmtilesRead::kOk},
        {"leaves four deep", chain(4), PmtilesRead::kTooDeep},
    };
    for (const auto& c : cases) {
        PmtilesArchive read;
        read.tiles.push_back({1, 2, 3, 4});
        EXPECT_EQ(ReadFrom(c.file, &read), c.result) << c.what;
        // What a failed read leaves is nothing.
        EXPECT_EQ(read.tiles.size(), c.result == PmtilesRead::kOk ? 1u : 0u) << c.what;
        EXPECT_FALSE(PmtilesReadText(c.result, read.header).empty()) << c.what;
    }
    // A root over the cap is refused before a byte of it is read, however
    // large the file says it is.
    std::string head = good.substr(0, kPmtilesHeaderSize);
    head = Patched(head, 16, Word(kPmtilesMaxDirectory + 1));
    head = Patched(head, 64, Word(0));
    uint64_t largest = 0;
    PmtilesArchive read;
    EXPECT_EQ(ReadPmtilesArchive(
                  uint64_t{1} << 40,
                  [&](uint64_t offset, size_t length, std::string* out) {
                      largest = std::max<uint64_t>(largest, length);
                      if (offset != 0 || length != kPmtilesHeaderSize) return false;
                      *out = head;
                      return true;
                  },
                  &read),
              PmtilesRead::kTooLarge);
    EXPECT_EQ(largest, kPmtilesHeaderSize);
}

TEST(PmtilesRead, RandomDamageNeverGetsPastTheChecks) {
    testpaths::TempDir dir;
    const std::string file = WrittenBySink(dir.path());
    PmtilesArchive whole;
    ASSERT_EQ(ReadFrom(file, &whole), PmtilesRead::kOk);
    const size_t directories = static_cast<size_t>(whole.header.dataOffset);
    std::mt19937 random(20240611);
    std::map<PmtilesRead, int> seen;
    for (int round = 0; round < 3000; ++round) {
        std::string damaged = file;
        const int kind = round % 3;
        if (kind == 0) {
            // Cut anywhere, most often within the header and directories.
            damaged.resize(random() % 2 == 0 ? random() % (directories + 1) : random() % (file.size() + 1));
        } else {
            // One to eight bits flipped, within the header or the directories.
            const int flips = 1 + static_cast<int>(random() % 8);
            for (int i = 0; i < flips; ++i) {
                const size_t at = kind == 1 ? random() % kPmtilesHeaderSize : random() % directories;
                damaged[at] = static_cast<char>(damaged[at] ^ (1 << (random() % 8)));
            }
        }
        PmtilesArchive read;
        uint64_t largest = 0;
        const PmtilesRead result = ReadFrom(damaged, &read, &largest);
        ++seen[result];
        ASSERT_LE(largest, std::max<uint64_t>(kPmtilesMaxDirectory, kPmtilesHeaderSize)) << round;
        if (result == PmtilesRead::kOk) ExpectSound(damaged, read, "round " + std::to_string(round));
        else ASSERT_TRUE(read.tiles.empty()) << round;
    }
    // Damage was met both where the checks catch it and where it leaves a
    // readable archive (a flipped bound or bit in a length or id).
    EXPECT_GT(seen[PmtilesRead::kOk], 0);
    EXPECT_GT(seen.size(), 5u);
}

// The sidecar is the only copy of a run's tiles until the archive that holds
// them is in place: an archive that cannot be put there leaves it, whole.
TEST(PmtilesSink, TheSidecarStaysWhenTheArchiveCannotBePutInPlace) {
    testpaths::TempDir dir;
    const CString target = CString::FromUtf8(dir.path() + "/w.pmtiles");
    ArchiveInfo info;
    info.minZoom = info.maxZoom = 3;
    std::string error;
    std::unique_ptr<TileSink> sink = OpenPmtilesSink(target, info, &error);
    ASSERT_NE(sink, nullptr) << error;
    for (int x = 0; x < 8; ++x) ASSERT_TRUE(sink->Store(TileRef{3, x, 1}, BodyOf(x, 1)));
    std::ifstream before(PmtilesSidecarPath(target).ToUtf8(), std::ios::binary);
    const std::string records((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
    ASSERT_GT(records.size(), 8u * 15u);
    // A folder that holds something where the archive goes: no rename replaces it.
    ASSERT_TRUE(PlatformCreateDirectory(target));
    ASSERT_TRUE(PlatformCreateDirectory(target + CString(L"/inside")));
    EXPECT_FALSE(sink->Finish(true, &error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    sink.reset();
    std::ifstream after(PmtilesSidecarPath(target).ToUtf8(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), std::istreambuf_iterator<char>()), records);
    // Nothing else is left beside it: the folder, its sidecar, the index.
    std::vector<CString> names;
    ASSERT_TRUE(PlatformListFolder(CString::FromUtf8(dir.path()), &names));
    for (const CString& name : names)
        EXPECT_TRUE(name == L"w.pmtiles" || name == L"w.pmtiles.resume" || name == L"w.pmtiles.index") << name.ToUtf8();
}

// A tile in the sidecar counts as stored only once its record has been synced
// to the disk: the sink holds a batch and tells it kept at a sync point (a
// full batch, an idle writer, the end of the run), never at the write.
TEST(PmtilesSink, TilesAreKeptOnlyOnceTheSidecarIsSynced) {
    testpaths::TempDir dir;
    const CString target = CString::FromUtf8(dir.path() + "/s.pmtiles");
    ArchiveInfo info;
    info.minZoom = info.maxZoom = 9;
    std::string error;
    std::unique_ptr<TileSink> sink = OpenPmtilesSink(target, info, &error);
    ASSERT_NE(sink, nullptr) << error;
    ASSERT_TRUE(sink->Batched());
    auto settle = [&sink]() {
        std::vector<TileSink::Settled> settled;
        sink->Settle(&settled);
        std::vector<std::pair<int64_t, bool>> told;
        for (const TileSink::Settled& s : settled) told.push_back({s.tiles, s.kept});
        return told;
    };
    for (int x = 0; x < 8; ++x) ASSERT_TRUE(sink->Store(TileRef{9, x, 1}, BodyOf(x, 1)));
    EXPECT_EQ(settle(), (std::vector<std::pair<int64_t, bool>>{}));
    ASSERT_TRUE(sink->CommitPending(&error)) << error;
    EXPECT_EQ(settle(), (std::vector<std::pair<int64_t, bool>>{{8, true}}));
    // A full batch is synced as it fills, without waiting for a pause.
    for (int x = 0; x < 300; ++x) ASSERT_TRUE(sink->Store(TileRef{9, x, 2}, BodyOf(x, 2)));
    EXPECT_EQ(settle(), (std::vector<std::pair<int64_t, bool>>{{256, true}}));
    // The rest at the end of the run, stopped or not.
    ASSERT_TRUE(sink->Finish(false, &error)) << error;
    EXPECT_EQ(settle(), (std::vector<std::pair<int64_t, bool>>{{44, true}}));
}
