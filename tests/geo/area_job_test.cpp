// Job files: the layers each accepted text gives, and the one line each bad
// text gets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "geo/area_job.h"
#include "tests/support/paths.h"

namespace {

// The ring is closed: its first corner comes again as the last, so four corners take five
// positions.
const char kSquare[] = R"({"type":"Polygon","coordinates":[[[10,10],[20,10],[20,20],[10,20],[10,10]]]})";

// Puts the 11 characters {"layers":[ before the layers, so the first layer starts at column 12,
// from which the columns in the messages below can be counted.
std::string Job(const std::string& layers) { return R"({"layers":[)" + layers + "]}"; }

}  // namespace

// File names are read with every escape JSON has: a name outside ASCII may
// be written as \u escapes, a character beyond the first plane as a pair.
TEST(AreaJob, FileNamesTakeEveryEscape) {
    testpaths::TempDir dir;
    const std::string folder = dir.path() + "/";
    std::filesystem::create_directory(std::filesystem::u8path(folder + "sub"));
    // Each stream is a temporary, closed at the end of its statement, so the file is complete
    // before it is read back. The folder sub must exist by now, since an ofstream creates no
    // directories.
    for (const char* name : {"caf\xC3\xA9.geojson", "\xF0\x9F\x97\xBA.geojson", "sub/a b.geojson"})
        std::ofstream(std::filesystem::u8path(folder + name), std::ios::binary) << kSquare;  // UTF-8 on Windows too
    const struct {
        const char* written;  // the name as the job text holds it
    } cases[] = {
        {"caf\xC3\xA9.geojson"},
        {R"(caf\u00e9.geojson)"},
        {R"(caf\u00E9.geojson)"},
        {R"(\ud83d\uddfa.geojson)"},
        {R"(\uD83D\uDDFA.geojson)"},
        {R"(\u0063af\u00e9.geojson)"},
        {R"(sub\/a\u0020b.geojson)"},
        {R"(sub\u002fa b.geojson)"},
    };
    for (const auto& c : cases) {
        std::vector<AreaLayer> layers;
        std::string why;
        const std::string text = Job(std::string(R"({"zoom":"3-5","area":")") + c.written + "\"}");
        // A name decoded wrongly would find no file, so success is itself the check of the
        // escapes. ASSERT keeps layers[0] below from being read out of an empty list.
        ASSERT_TRUE(ReadAreaJob(text, CString::FromUtf8(folder), &layers, &why)) << c.written << ": " << why;
        ASSERT_EQ(layers.size(), 1u);
        EXPECT_EQ(layers[0].area.kind, GeoArea::kPolygon) << c.written;
        EXPECT_TRUE(layers[0].area.shape) << c.written;
        EXPECT_EQ(layers[0].minZoom, 3);
        EXPECT_EQ(layers[0].maxZoom, 5);
    }
}

TEST(AreaJob, EveryKindOfLayer) {
    std::vector<AreaLayer> layers;
    std::string why;
    // A UTF-8 byte order mark before the text is accepted. The center is latitude first, unlike
    // GeoJSON positions, and a bare zoom number, 15, sets both ends of the range.
    const std::string text = "\xEF\xBB\xBF" + Job(R"({"zoom":"13-17","bbox":[19.0,47.4,19.1,47.55]},
        {"zoom":15,"center":[47.5,19.05],"radius":3})");
    ASSERT_TRUE(ReadAreaJob(text, CString(), &layers, &why)) << why;
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].area.kind, GeoArea::kBbox);
    EXPECT_DOUBLE_EQ(layers[0].area.west, 19.0);
    EXPECT_DOUBLE_EQ(layers[0].area.north, 47.55);
    EXPECT_EQ(layers[0].minZoom, 13);
    EXPECT_EQ(layers[0].maxZoom, 17);
    EXPECT_EQ(layers[1].area.kind, GeoArea::kCenter);
    EXPECT_DOUBLE_EQ(layers[1].area.lat, 47.5);
    EXPECT_DOUBLE_EQ(layers[1].area.rangeKm, 3);
    EXPECT_EQ(layers[1].minZoom, 15);
    EXPECT_EQ(layers[1].maxZoom, 15);
}

TEST(AreaJob, EachBadTextGetsItsLine) {
    // A valid layer's members without braces, 29 characters, so that a case can append its own
    // error. They fill columns 13 to 41; with ",}" after them the comma is at 42 and the
    // unexpected brace at 43.
    const std::string box = R"("zoom":"3-5","bbox":[0,0,1,1])";
    // The outer object, the list and the layer are three levels, so 61 brackets reach the limit of
    // 64. The first is at column 47 and the 62nd, the one reported, at 108.
    std::string deep = Job("{" + box + R"(,"x":)" + std::string(70, '[') + std::string(70, ']') + "}");
    const struct {
        std::string text;
        // A bad escape is placed at its backslash, a number too large just after its end: 1e999
        // fills columns 36 to 40 and is reported at 41.
        const char* says;  // the whole message
    } cases[] = {
        {"", "not JSON: the text ends where a value should be at line 1, column 1"},
        {Job("{" + box + ",}"), "not JSON: expected a name in double quotes at line 1, column 43"},
        {"{\"layers\":[\n{" + box + "}\n,]}", "not JSON: expected a value at line 3, column 2"},
        {Job("{" + box + R"(,"zoom":4})"), "not JSON: the name 'zoom' twice in one object at line 1, column 49"},
        {Job(R"({"zoom":"3-5","center":[1e999,0],"radius":1})"), "not JSON: a number too large at line 1, column 41"},
        {Job(R"({"zoom":"3-5","area":"a\qb"})"), "not JSON: an unknown escape in a string at line 1, column 35"},
        {Job(R"({"zoom":"3-5","area":"a\u00"})"), "not JSON: a malformed \\u escape at line 1, column 35"},
        {Job(R"({"zoom":"3-5","area":"\ud83d.geojson"})"),
         "not JSON: a high surrogate escape without its low half at line 1, column 34"},
        {Job(R"({"zoom":"3-5","area":"\ude00.geojson"})"), "not JSON: a lone low surrogate escape at line 1, column 34"},
        {deep, "not JSON: nesting deeper than 64 levels at line 1, column 108"},
        {Job("{" + box + "}") + " x", "not JSON: text after the end of the value at line 1, column 46"},
        // JSON, but no job.
        {"[]", "wants an object with a list \"layers\": [{\"zoom\": \"6-12\", \"area\": \"country.geojson\"}, ...]"},
        {R"({"layers":[],"x":1})", "has an unknown member 'x' (line 1)"},
        {R"({"layers":[]})", "has no layer"},
        {Job("7"), "layer 1 is no object (line 1)"},
        {Job("{" + box + "},\n{" + box + R"(,"radius":2})"), "layer 2 'radius' goes with 'center' (line 2)"},
        {Job(R"({"bbox":[0,0,1,1]})"), "layer 1 has no 'zoom' (line 1)"},
        {Job(R"({"zoom":"5-3","bbox":[0,0,1,1]})"),
         "layer 1 'zoom' wants a level or a range \"Z1-Z2\" within 0-22, ascending (line 1)"},
        {Job(R"({"zoom":"3-5","bbox":[0,0,1]})"), "layer 1 'bbox' wants [west, south, east, north] (line 1)"},
        {Job(R"({"zoom":"3-5","area":"none.geojson"})"), "layer 1 'area' 'none.geojson': cannot be opened (line 1)"},
    };
    for (const auto& c : cases) {
        std::vector<AreaLayer> layers;
        std::string why;
        EXPECT_FALSE(ReadAreaJob(c.text, CString(), &layers, &why)) << c.text;
        EXPECT_EQ(why, c.says) << c.text;
    }
}
