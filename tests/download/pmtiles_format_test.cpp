// The PMTiles v3 pieces: tile ids against the format's own table, varints
// and directories byte by byte, leaves when the root would be too large, and
// the header's fields at their offsets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "download/pmtiles_format.h"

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
