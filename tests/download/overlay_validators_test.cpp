// The validators of a tile baked of overlays in the tree's index: the base's
// fields, then three an overlay; a line of the one-layer record still reads.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "download/tile_index.h"

namespace {

struct LineCase {
    const char* what;
    const char* line;
    // When false, Parse must give no row at all for the line.
    bool reads;
    size_t overlays;
};

// Fields are split by tabs: the row's key, fetchedAt, expiresAt, etag and lastModified, then
// state, etag and lastModified for an overlay. The test below takes the third line by its index,
// so keep its place.
const LineCase kLines[] = {
    {"one layer, as written before overlays", "2\t10\t20\t\"b\"\tMon\n", true, 0},
    {"one overlay served", "2\t10\t20\t\"b\"\tMon\t+\t\"o\"\tTue\n", true, 1},
    {"a missing overlay and a served one", "2\t10\t20\t\"b\"\tMon\t-\t\t\t+\t\"p\"\t\n", true, 2},
    {"an overlay of two fields", "2\t10\t20\t\"b\"\tMon\t+\t\"o\"\n", false, 0},
    {"an overlay of an unknown state", "2\t10\t20\t\"b\"\tMon\t?\t\"o\"\tTue\n", false, 0},
};

TEST(OverlayValidators, LinesOfEveryShape) {
    for (const LineCase& c : kLines) {
        SCOPED_TRACE(c.what);
        const std::map<int, TileValidators> rows = TileIndex::Parse(std::string(c.line), 3);
        // Asserted before rows.at(2), which throws when the key is not there.
        ASSERT_EQ(rows.size(), c.reads ? 1u : 0u);
        // A bad overlay costs the whole line: its base fields are not kept without it.
        if (!c.reads) continue;
        const TileValidators& v = rows.at(2);
        EXPECT_EQ(v.etag, "\"b\"");
        EXPECT_EQ(v.lastModified, "Mon");
        EXPECT_EQ(v.fetchedAt, 10);
        EXPECT_EQ(v.expiresAt, 20);
        EXPECT_EQ(v.overlays.size(), c.overlays);
    }
    const TileValidators two = TileIndex::Parse(std::string(kLines[2].line), 3).at(2);
    // The missing overlay keeps its place with two empty fields, so the served one stays second.
    EXPECT_TRUE(two.overlays[0].missing);
    EXPECT_FALSE(two.overlays[1].missing);
    EXPECT_EQ(two.overlays[1].etag, "\"p\"");
}

TEST(OverlayValidators, ReadBackWhatIsWritten) {
    TileValidators v;
    v.etag = "\"base\"";
    v.fetchedAt = 100;
    v.expiresAt = 200;
    LayerValidators served;
    served.etag = "W/\"o1\"";
    served.lastModified = "Thu, 01 Jan 2026 00:00:00 GMT";
    LayerValidators missing;
    missing.missing = true;
    // The missing one stands between two served ones, so a triple dropped or shifted by a field
    // would spoil the entry after it.
    v.overlays = {served, missing, served};
    std::map<int, TileValidators> rows;
    rows[5] = v;
    const std::string text = TileIndex::Serialize(rows);
    // Fourteen fields: five of the base and three for each of three overlays. The base has no
    // lastModified, hence the two tabs in a row before the first "+".
    EXPECT_EQ(text, "5\t100\t200\t\"base\"\t\t+\tW/\"o1\"\tThu, 01 Jan 2026 00:00:00 GMT\t-\t\t\t+\tW/\"o1\"\t"
                    "Thu, 01 Jan 2026 00:00:00 GMT\n");
    const TileValidators back = TileIndex::Parse(text, 3).at(5);
    // Asserted first, as the loop indexes three entries.
    ASSERT_EQ(back.overlays.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back.overlays[i].missing, v.overlays[i].missing) << i;
        EXPECT_EQ(back.overlays[i].etag, v.overlays[i].etag) << i;
        EXPECT_EQ(back.overlays[i].lastModified, v.overlays[i].lastModified) << i;
    }
}

}  // namespace
